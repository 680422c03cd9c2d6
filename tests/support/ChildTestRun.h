#pragma once

// Runs one disabled test of the running test executable in a child process
// started by exec: the parent's environment, where `variables` replace the
// entries of their names and add the others. runChildTest waits and answers
// the child's wait status, or -1 when it could not be started;
// startChildTest answers the child's process id at once (-1 likewise), its
// output going to outputPath when one is given.

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace zarv::test {

inline pid_t startChildTest(const std::string& test, const std::vector<std::pair<std::string, std::string>>& variables,
                            const std::string& outputPath = "") {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& variable : variables)
            replaced = replaced || text.rfind(variable.first + "=", 0) == 0;
        if (!replaced)
            entries.push_back(text);
    }
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    std::vector<char*> environment;
    for (std::string& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);

    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=" + test;
    char* arguments[] = {program.data(), alsoDisabled.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t output;
    posix_spawn_file_actions_init(&output);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&output, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&output, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t child = 0;
    const int failed = posix_spawn(&child, program.c_str(), &output, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&output);
    return failed ? -1 : child;
}

inline int runChildTest(const std::string& test, const std::vector<std::pair<std::string, std::string>>& variables) {
    const pid_t child = startChildTest(test, variables);
    if (child < 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

} // namespace zarv::test
