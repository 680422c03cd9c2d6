#pragma once

// The agent in a child process of a UI API benchmark, on private folders and
// with the storage-service double it talks to; started once and stopped at
// exit. `alongside`, when given, runs inside the agent (see AgentProcess.h).

#include "AgentProcess.h"
#include "StorageServiceDouble.h"
#include "UiApiClient.h"
#include "XdgEnvironment.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv::bench {

inline const char* const kAgentStartedLine = "Scheduling the Task Scheduler Queue task...";

struct BenchAgent {
    explicit BenchAgent(std::function<void()> alongside = {}) {
        (void)setMachineRegistryString("machineGUID", createRandomUuidString());
        agent = std::make_unique<test::AgentProcess>(environment.root() + "/agent-output.txt",
                                                     std::vector<std::string>{}, std::move(alongside));
        if (!test::waitForText(test::agentLogPath(), kAgentStartedLine))
            throw std::runtime_error("the agent did not start: " + agent->output());
        port = test::UiApiClient().port();
    }

    ~BenchAgent() {
        agent->requestTermination();
        agent->waitForExit();
    }

    BenchAgent(const BenchAgent&) = delete;
    BenchAgent& operator=(const BenchAgent&) = delete;

    test::XdgEnvironment environment;
    test::StorageServiceDouble service;
    std::unique_ptr<test::AgentProcess> agent;
    std::uint16_t port = 0;
};

} // namespace zarv::bench
