#pragma once

#include <Poco/Timestamp.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace zarv {

// One state of an entry's content: device, inode, size, and the modification
// and status-change times to the nanosecond. Two equal snapshots of a file
// taken before and after its read mean nothing wrote to it or replaced it.
struct FileSnapshot {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileSnapshot of(const struct stat& info);
    bool operator==(const FileSnapshot& other) const;
    Poco::Timestamp modifiedTime() const;
};

// What is at a path now, links not followed: a link is never unreadable
// (nothing of it is opened), and a dangling link is a link, not a deleted file.
// Only a missing entry (ENOENT, ENOTDIR) does not exist; one that cannot be
// examined (EACCES on a parent folder, EIO, ELOOP, ...) exists and is unreadable.
struct FileEntry {
    bool exists = false;
    bool readable = false;
    bool isLink = false;
    std::uint64_t size = 0; // a link's: the length of its target
    FileSnapshot snapshot;  // from lstat, when it succeeded
};

FileEntry examineFile(const std::string& path);

// The seconds of CLOCK_REALTIME_COARSE: never ahead of what the kernel
// stamps on a file written after it was read.
std::time_t coarseRealtimeSeconds();

} // namespace zarv
