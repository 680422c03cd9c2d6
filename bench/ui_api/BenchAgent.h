#pragma once

// The agent in a child process of a UI API benchmark, on private folders and
// with the doubles it talks to; started once and stopped at exit.
// `alongside`, when given, runs inside the agent (see AgentProcess.h).

#include "AgentWithDoubles.h"
#include "XdgEnvironment.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace zarv::bench {

struct BenchAgent {
    explicit BenchAgent(std::function<void()> alongside = {}) {
        running.start(environment.root() + "/agent-output.txt", std::move(alongside));
        if (!running.client)
            throw std::runtime_error("the agent did not start" +
                                     (running.agent ? ": " + running.agent->output() : std::string()));
        port = running.client->port();
    }

    BenchAgent(const BenchAgent&) = delete;
    BenchAgent& operator=(const BenchAgent&) = delete;

    test::XdgEnvironment environment;
    test::AgentWithDoubles running;
    std::uint16_t port = 0;
};

} // namespace zarv::bench
