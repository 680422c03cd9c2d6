/*
 * Fills an entry from a single stat call that leaves links unfollowed, and separately reads the
 * coarse clock in whole seconds.
 */
#include "fileprocessor/filechunker/FileEntry.h"

#include "platform/FileMetadataCalls.h"

#include <cerrno>
#include <fcntl.h>

namespace zarv {

FileEntry examineFile(const std::string& path) {
    namespace files = platform::files;
    FileEntry entry;
    struct stat info {};
    const int error = files::statEntry(path, info, files::Links::NoFollow);
    if (error == ENOENT || error == ENOTDIR)
        return entry;
    entry.exists = true;
    // Only exists is set by now: kind, size and snapshot keep their defaults, as a failed call
    // gives nothing to fill them from.
    if (error != 0)
        return entry;
    entry.isLink = S_ISLNK(info.st_mode);
    entry.isRegular = S_ISREG(info.st_mode);
    entry.readable = entry.isLink || files::isReadableAt(AT_FDCWD, path, info);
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
