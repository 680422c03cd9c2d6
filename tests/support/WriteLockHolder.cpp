/*
 * Forks a child to take the lock, because POSIX locks belong to a process and would not conflict
 * with the test's own. Two pipes link them: the child reports 'y' or 'n' through one, then blocks
 * on the other until the parent closes its end.
 */
#include "WriteLockHolder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::test {

WriteLockHolder::WriteLockHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only async-signal-safe calls: the parent may run other threads.
        ::close(ready[0]);
        ::close(release[1]);
        char result = 'n';
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Zeroed start and length cover the file from its first byte to its end, however far it
        // grows.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK fails at once if another process holds a lock, where F_SETLKW would wait.
        if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0)
            result = 'y';
        (void)!::write(ready[1], &result, 1);
        char done;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char result = 'n';
    if (child_ > 0 && ::read(ready[0], &result, 1) == 1)
        held_ = result == 'y';
    ::close(ready[0]);
}

WriteLockHolder::~WriteLockHolder() {
    if (release_ >= 0)
        ::close(release_); // the child's read ends, it exits, the lock goes
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

} // namespace zarv::test
