#pragma once

#include <QString>

#include <memory>

namespace zarv::nativeui {

// The program's single-instance lock: an exclusive flock on
// "<runtime folder>/VaultringSharedMemoryKey.lock" (0600, close-on-exec, so
// programs started from here never inherit it), held while the object lives.
// The kernel drops it when the process ends, crash included.
class InstanceLock {
public:
    enum class Outcome { Acquired, HeldElsewhere, Failed };

    // The lock, or nothing with the reason: held by another process, or a
    // failure described in `failure`.
    static std::unique_ptr<InstanceLock> acquire(Outcome& outcome, QString& failure);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The user's private runtime folder ($XDG_RUNTIME_DIR, which Qt checks to be
    // the user's own with mode 0700); "" when there is none.
    static QString runtimeFolder();
    static QString lockFilePath(const QString& runtimeFolder);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace zarv::nativeui
