#pragma once

// The agent forked as the executable runs it, in the test's redirected
// folders, with the storage-service and registration doubles it talks to and
// a client of its UI API (header only; users link both doubles and the
// agent's code).

#include "AgentProcess.h"
#include "RegistrationServiceDouble.h"
#include "StorageServiceDouble.h"
#include "UiApiClient.h"
#include "utils/Identifiers.h"
#include "utils/MachineIdentity.h"
#include "utils/RegistrySettings.h"

#include <Poco/Net/NetSSL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

class AgentWithDoubles {
public:
    static constexpr const char* kStartedLine = "Scheduling the Task Scheduler Queue task...";

    AgentWithDoubles() = default;
    AgentWithDoubles(const AgentWithDoubles&) = delete;
    AgentWithDoubles& operator=(const AgentWithDoubles&) = delete;
    ~AgentWithDoubles() { stop(); }

    // Gives the machine an id, starts both doubles and then the agent (its
    // output goes to outputPath; `alongside` as AgentProcess takes it), and
    // waits until the agent has started. Use with ASSERT_NO_FATAL_FAILURE: on
    // a failure the later members stay null.
    void start(const std::string& outputPath, std::function<void()> alongside = {}) {
        Poco::Net::initializeSSL();
        ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
        // The agent is forked from this process: it must not inherit a machine
        // id that an earlier case of this process loaded from other hives.
        loadOrCreateMachineID(false);
        service = std::make_unique<StorageServiceDouble>();
        registration = std::make_unique<RegistrationServiceDouble>();
        agent = std::make_unique<AgentProcess>(outputPath, std::vector<std::string>{}, std::move(alongside));
        ASSERT_TRUE(waitForText(agentLogPath(), kStartedLine)) << agent->output();
        client = std::make_unique<UiApiClient>();
    }

    // Requests the agent's termination and expects a clean exit, then stops
    // the doubles. Nothing is left to do a second time.
    void stop() {
        client.reset();
        if (agent) {
            agent->requestTermination();
            EXPECT_EQ(agent->waitForExit(), 0) << agent->output();
        }
        agent.reset();
        registration.reset();
        service.reset();
    }

    std::unique_ptr<StorageServiceDouble> service;
    std::unique_ptr<RegistrationServiceDouble> registration;
    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<UiApiClient> client;
};

} // namespace zarv::test
