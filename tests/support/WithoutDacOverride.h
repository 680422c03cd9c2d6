#pragma once

// Cases about file modes, when the tests run as root: root's DAC capabilities
// pass every mode, so such a case runs itself again, alone, in a child started
// by exec without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zarv::test {

inline const char* const kWithoutDacOverrideVariable = "ZARV_TEST_WITHOUT_DAC_OVERRIDE";

// True when file modes bind this process.
inline bool modesBind() {
    return ::geteuid() != 0 || std::getenv(kWithoutDacOverrideVariable) != nullptr;
}

// Runs the current case alone in a child that lacks the two capabilities;
// true when it passed there.
inline bool runCurrentCaseWithoutDacOverride() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return false;
    std::string marker = std::string(kWithoutDacOverrideVariable) + "=1";
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(marker.data());
    environment.push_back(nullptr);
    std::string program = "/usr/bin/setpriv";
    std::string bounding = "--bounding-set=-dac_override,-dac_read_search";
    char* arguments[] = {program.data(), bounding.data(), self, filter.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0)
        return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace zarv::test
