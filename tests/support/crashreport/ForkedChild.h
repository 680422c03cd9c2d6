#pragma once

// Runs a piece of a test in a forked child, for what must not happen in the
// test process itself: crashes, and process-wide state set only once.

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::test {

struct ChildEnd {
    bool exited = false; // by exit, with code; else ended by signal
    int code = -1;
    int signal = 0;
};

// Forks, sends the child's standard output and error to outputPath, turns
// core files off and runs body there; the child exits with body's result.
inline ChildEnd runInChild(const std::string& outputPath, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildEnd end;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

} // namespace zarv::test
