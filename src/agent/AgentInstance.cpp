/*
 * Takes a per-user lock on a file and strips group and other access from existing folders. The
 * constructor makes the single attempt and leaves its error code in error_; heldByAnother() and
 * failure() only interpret that stored value later.
 */
#include "agent/AgentInstance.h"

#include "platform/KnownFolders.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zarv {

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kPrivateFileMode = S_IRUSR | S_IWUSR;

void makeFolderPrivate(const std::string& folder) {
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    // A folder at 0755 becomes 0700, while one at 0700 or 0500 has no group or other bits and
    // keeps its mode.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::chmod(folder.c_str(), kPrivateFolderMode);
}

} // namespace

AgentInstanceLock::AgentInstanceLock() {
    const std::string configFolder = platform::userConfigFolder();
    if (configFolder.empty()) {
        error_ = ENOENT;
        return;
    }
    const std::string folder = configFolder + "/Harlix";
    path_ = folder + "/zvrbackup.lock";
    // The folder must exist before the lock file can be created in it; on failure lock_ stays
    // null, so held() is false.
    if ((error_ = platform::files::makeFolders(folder, kPrivateFolderMode)) != 0)
        return;
    lock_ = std::make_unique<platform::files::ExclusiveFileLock>(path_, kPrivateFileMode,
                                                                  platform::files::ExclusiveFileLock::Wait::No);
    error_ = lock_->error();
}

bool AgentInstanceLock::heldByAnother() const { return error_ == EWOULDBLOCK; }

std::string AgentInstanceLock::failure() const {
    if (heldByAnother())
        return "zvrbackup is already running for this user (" + path_ + ")";
    return "unable to lock '" + path_ + "': " + std::strerror(error_);
}

void makeDataFolderPrivate(const std::string& dataFolder, const std::string& logFolder) {
    makeFolderPrivate(dataFolder);
    makeFolderPrivate(logFolder);
}

} // namespace zarv
