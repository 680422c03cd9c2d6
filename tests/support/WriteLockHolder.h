#pragma once

#include <string>
#include <sys/types.h>

namespace zarv::test {

// A child process that holds a POSIX write lock (F_WRLCK) on the whole file,
// as another program writing the file would, until the object goes. The
// constructor returns once the lock is held; held() is false when the child
// could not take it.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const std::string& path);
    ~WriteLockHolder();
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool held_ = false;
};

} // namespace zarv::test
