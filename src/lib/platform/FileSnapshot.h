#pragma once

#include <Poco/Timestamp.h>

#include <sys/stat.h>

#include <ctime>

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

} // namespace zarv
