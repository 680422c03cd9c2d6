#include "fileprocessor/filechunker/FileEntry.h"

#include "platform/FileMetadataCalls.h"

#include <cerrno>

namespace zarv {

FileSnapshot FileSnapshot::of(const struct stat& info) {
    FileSnapshot snapshot;
    snapshot.device = info.st_dev;
    snapshot.inode = info.st_ino;
    snapshot.size = info.st_size;
    snapshot.modified = info.st_mtim;
    snapshot.changed = info.st_ctim;
    return snapshot;
}

bool FileSnapshot::operator==(const FileSnapshot& other) const {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
}

Poco::Timestamp FileSnapshot::modifiedTime() const {
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(modified.tv_sec) * 1000000 + modified.tv_nsec / 1000);
}

FileEntry examineFile(const std::string& path) {
    namespace files = platform::files;
    FileEntry entry;
    struct stat info {};
    const int error = files::statEntry(path, info, files::Links::NoFollow);
    if (error == ENOENT || error == ENOTDIR)
        return entry;
    entry.exists = true;
    if (error != 0)
        return entry;
    entry.isLink = S_ISLNK(info.st_mode);
    entry.readable = entry.isLink || files::isReadable(path);
    entry.size = static_cast<std::uint64_t>(info.st_size);
    entry.snapshot = FileSnapshot::of(info);
    return entry;
}

std::time_t coarseRealtimeSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

} // namespace zarv
