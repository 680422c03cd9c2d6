// The running agent serves the UI API on its published port and stops on
// "/shutdown" with a session.
#include "AgentProcess.h"
#include "FileText.h"
#include "StorageServiceDouble.h"
#include "UiApiClient.h"
#include "XdgEnvironment.h"
#include "ui_api/dispatch/SessionManager.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zarv::test {
namespace {

// The log is kept across starts: the second start has ended when its
// start-up line shows twice.
bool waitForSecondStart() {
    const std::string line = "Scheduling the Task Scheduler Queue task...";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = readWholeFile(agentLogPath());
        const auto first = log.find(line);
        if (first != std::string::npos && log.find(line, first + 1) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(AgentServesApi, ShutdownNeedsASessionAndThenStopsTheAgent) {
    XdgEnvironment environment;
    ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
    StorageServiceDouble service;
    const std::string tokenPath = environment.root() + "/token";
    // A session of the agent's own table, as a login would make it.
    AgentProcess agent(environment.root() + "/agent-output.txt", {}, [tokenPath] {
        const VRIdentifier identity{VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                                    MachineID(createRandomUuidString())};
        const std::string token = ui_api::getSessionManager()->addSession(identity);
        std::ofstream(tokenPath + ".part") << token;
        std::rename((tokenPath + ".part").c_str(), tokenPath.c_str());
    });
    ASSERT_TRUE(waitForText(agentLogPath(), "UI API listening on port")) << agent.output();
    ASSERT_TRUE(waitForText(tokenPath, std::string()));
    // A termination request before the start-up has ended would end the
    // process by the signal itself.
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();
    const std::string token = readWholeFile(tokenPath);
    ASSERT_EQ(token.size(), 40u);

    const UiApiClient client;
    const auto status = [&](const std::string& method, const std::string& path, const HeaderList& headers) {
        try {
            return client.request(method, path, headers).status;
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << method << " " << path << ": " << e.displayText();
            return 0;
        }
    };
    EXPECT_TRUE(readWholeFile(agentLogPath()).find("UI API listening on port " + std::to_string(client.port())) !=
                std::string::npos);
    EXPECT_EQ(status("GET", "/shutdown", {}), 401);
    EXPECT_EQ(status("GET", "/shutdown", {authHeader("unknown")}), 401);
    EXPECT_EQ(status("GET", "/vrapi/nothing", {}), 404); // still serving

    EXPECT_EQ(status("POST", "/shutdown", {authHeader(token)}), 200);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.output();
    bool stoppedService = false;
    for (const RecordedRequest& request : service.requests())
        stoppedService |= request.method == "PUT" && request.path == "/vrapi/shutdown";
    EXPECT_TRUE(stoppedService);

    // Sessions live in memory only: after a restart the token is unknown.
    AgentProcess restarted(environment.root() + "/agent-output-2.txt");
    ASSERT_TRUE(waitForSecondStart()) << restarted.output();
    EXPECT_EQ(UiApiClient().request("GET", "/shutdown", {authHeader(token)}).status, 401);
    restarted.requestTermination();
    EXPECT_EQ(restarted.waitForExit(), 0) << restarted.output();
}

} // namespace
} // namespace zarv::test
