#pragma once

#include "platform/FileUtils.h"

#include <memory>
#include <string>

namespace zarv {

// One agent per user: an exclusive lock on "zvrbackup.lock" next to the
// per-user hive, held for the life of the process and released by the kernel
// on any exit.
class AgentInstanceLock {
public:
    // Tries the lock once; never waits for another agent.
    AgentInstanceLock();

    bool held() const { return lock_ && lock_->error() == 0; }
    // True when another agent of this user holds the lock.
    bool heldByAnother() const;
    // Why the lock is not held, for a line in the log.
    std::string failure() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<platform::files::ExclusiveFileLock> lock_;
    int error_ = 0;
};

// The per-user data folder and its logs folder become 0700 when an earlier
// release left them open to others. Files and folders made from now on are
// private through the process's file-creation mask.
void makeDataFolderPrivate(const std::string& dataFolder, const std::string& logFolder);

} // namespace zarv
