#pragma once

#include "platform/FileSnapshot.h"

#include <Poco/Timestamp.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace zarv {

// What is at a path now, links not followed: a link is never unreadable
// (nothing of it is opened), and a dangling link is a link, not a deleted file.
// Only a missing entry (ENOENT, ENOTDIR) does not exist; one that cannot be
// examined (EACCES on a parent folder, EIO, ELOOP, ...) exists and is unreadable.
struct FileEntry {
    bool exists = false;
    bool readable = false;
    bool isLink = false;
    bool isRegular = false; // as lstat found it
    std::uint64_t size = 0; // a link's: the length of its target
    FileSnapshot snapshot;  // from lstat, when it succeeded
};

FileEntry examineFile(const std::string& path);

// The seconds of CLOCK_REALTIME_COARSE: never ahead of what the kernel
// stamps on a file written after it was read.
std::time_t coarseRealtimeSeconds();

} // namespace zarv
