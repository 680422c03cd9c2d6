#pragma once

// Runs the agent built next to the tests as a program of its own, in the
// test's redirected folders, and reads its log (header only).

#include "utils/Folders.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zarv::test {

// <build>/src/agent/zvrbackup, for a test executable below <build>/tests/.
inline std::string agentExecutable() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind("/tests/")) + "/src/agent/zvrbackup";
}

inline std::string agentLogPath() { return getLogPath(getDataPath()) + "vaultring_backup.log"; }

inline std::string agentLog() {
    std::ifstream log(agentLogPath());
    std::stringstream content;
    content << log.rdbuf();
    return content.str();
}

inline bool agentLogShows(const std::string& text) {
    return agentLog().find(text) != std::string::npos;
}

inline bool waitForAgentLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (agentLogShows(text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace zarv::test
