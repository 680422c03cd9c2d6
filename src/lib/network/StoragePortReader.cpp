#include "network/StoragePortReader.h"

#include "platform/Registry.h"
#include "utils/RegistrySettings.h"

#include <sys/stat.h>

namespace zarv::network::backup {

namespace {

// File times advance in coarse ticks, and a freed inode is soon reused: a
// hive written again within a tick of the one read could look the same. So
// only a hive left alone for a second is kept; a newer one is read each time.
bool settled(const timespec& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > time.tv_sec + 1 ||
           (now.tv_sec == time.tv_sec + 1 && now.tv_nsec >= time.tv_nsec);
}

} // namespace

bool StoragePortReader::look(HiveFile& file) {
    file.path = platform::hiveFilePath(platform::Hive::Machine);
    struct stat info {};
    if (file.path.empty() || ::stat(file.path.c_str(), &info) != 0)
        return false;
    file.snapshot = FileSnapshot::of(info);
    return true;
}

bool StoragePortReader::read(std::uint16_t& port) {
    // Looked at before the read: a write in between differs from it next time.
    HiveFile now;
    const bool looked = look(now);
    std::lock_guard<std::mutex> lock(lock_);
    if (looked && known_ && now.path == seen_.path && now.snapshot == seen_.snapshot) {
        port = port_;
        return true;
    }
    known_ = false;
    if (!getStoragePortNumber(port))
        return false;
    known_ = looked && settled(now.snapshot.modified) && settled(now.snapshot.changed);
    seen_ = now;
    port_ = port;
    return true;
}

} // namespace zarv::network::backup
