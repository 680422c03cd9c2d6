#pragma once

// Runs the agent's application in a child process of the test, the way the
// executable does, with the test's redirected folders and hives.

#include "FileText.h"
#include "agent/BackupDaemon.h"
#include "utils/Folders.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zarv::test {

inline std::string agentLogPath() {
    return getLogPath(getDataPath()) + "vaultring_backup.log";
}

class AgentProcess {
public:
    // Starts the agent with the given options; its standard output and error
    // go to outputPath. `alongside`, when given, runs on a thread of its own
    // in the child while the agent runs. `user`, when given, is the uid (and
    // gid) the agent runs as, without supplementary groups.
    AgentProcess(const std::string& outputPath, const std::vector<std::string>& options = {},
                 std::function<void()> alongside = {}, std::optional<uid_t> user = {})
        : outputPath_(outputPath), started_(std::chrono::steady_clock::now()) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0)
            runChild(options, std::move(alongside), user);
    }

    ~AgentProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void requestTermination(int signalNumber = SIGTERM) { ::kill(pid_, signalNumber); }

    // The exit code, or 128 + the signal that ended the child, or -1 when it
    // did not end within the time.
    int waitForExit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                exitedAfter_ = std::chrono::steady_clock::now() - started_;
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::chrono::steady_clock::duration exitedAfter() const { return exitedAfter_; }
    std::chrono::steady_clock::time_point startedAt() const { return started_; }

    std::string output() const { return readWholeFile(outputPath_); }

private:
    [[noreturn]] void runChild(const std::vector<std::string>& options, std::function<void()> alongside,
                               std::optional<uid_t> user) {
        // No core files from agents that a test makes crash.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int fd = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                     ::setresuid(*user, *user, *user) != 0))
            ::_exit(1);
        std::vector<std::string> arguments{"zvrbackup"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (alongside) {
            std::thread([alongside = std::move(alongside)] {
                // Termination signals belong to the agent's main thread.
                sigset_t signals;
                sigemptyset(&signals);
                for (int signalNumber : {SIGINT, SIGQUIT, SIGTERM})
                    sigaddset(&signals, signalNumber);
                pthread_sigmask(SIG_BLOCK, &signals, nullptr);
                alongside();
            }).detach();
        }
        int rc = 1;
        {
            BackupDaemon daemon;
            rc = daemon.run(static_cast<int>(arguments.size()), argv.data());
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }

    std::string outputPath_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::duration exitedAfter_{};
    pid_t pid_ = -1;
    bool exited_ = false;
};

// Waits until the file holds the text; false after the time limit.
inline bool waitForText(const std::string& path, const std::string& text,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readWholeFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True when every text occurs in the haystack, each after the one before.
inline bool appearInOrder(const std::string& haystack, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const std::size_t at = haystack.find(text, from);
        if (at == std::string::npos)
            return false;
        from = at + text.size();
    }
    return true;
}

} // namespace zarv::test
