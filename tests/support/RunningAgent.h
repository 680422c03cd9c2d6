#pragma once

// The agent executable started on the test's redirected folders and stopped
// in order (header only).

#include "AgentLaunch.h"

#include <Poco/Process.h>

namespace zarv::test {

class RunningAgent {
public:
    RunningAgent() : handle_(Poco::Process::launch(agentExecutable(), {})) {}
    ~RunningAgent() { stop(); }
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    // Requests the termination and waits for the exit code.
    int stop() {
        if (!stopped_) {
            Poco::Process::requestTermination(handle_.id());
            exitCode_ = handle_.wait();
            stopped_ = true;
        }
        return exitCode_;
    }

private:
    Poco::ProcessHandle handle_;
    bool stopped_ = false;
    int exitCode_ = -1;
};

} // namespace zarv::test
