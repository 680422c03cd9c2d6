// The running agent follows the storage service's status through its poller.
#include "AgentProcess.h"
#include "FileText.h"
#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

namespace zarv::test {
namespace {

// Matches are counted without overlap, because the search resumes past the whole previous match:
// "aa" in "aaaa" gives 2. The line must not be empty, or the search would never move on.
std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

// Rereads the whole log about every 10 ms for up to 60 seconds. More matches than asked for also
// pass, so callers ask for a minimum.
bool waitForOccurrences(const std::string& line, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(readWholeFile(agentLogPath()), line) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(AgentFollowsStorageStatus, AScriptedStatusChangeReachesTheStatusManager) {
    XdgEnvironment environment;
    ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
    StorageServiceDouble service;
    // Declared last, so it is destroyed first, while the service and the environment still exist.
    AgentProcess agent(environment.root() + "/agent-output.txt");
    const std::string line = "StatusManager::storageStatusChanged()";
    // The first poll takes the service's status at start.
    ASSERT_TRUE(waitForOccurrences(line, 1)) << agent.output();
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();
    // The count is measured, not assumed to be 1, since start-up may log the line more often. With
    // 1 before, the change must bring it to 2.
    const std::size_t before = occurrences(readWholeFile(agentLogPath()), line);

    service.setStatus(StorageServiceDouble::statusWithPool(VaultRingID(createRandomUuidString())));
    EXPECT_TRUE(waitForOccurrences(line, before + 1)) << agent.output();
    agent.requestTermination();
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();
}

} // namespace
} // namespace zarv::test
