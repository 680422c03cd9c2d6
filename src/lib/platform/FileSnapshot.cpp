/*
 * Copies the identifying fields of a stat record into a comparable value and converts its
 * modification time for Poco.
 */
#include "platform/FileSnapshot.h"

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
    // timespec has no equality operator of its own.
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
}

Poco::Timestamp FileSnapshot::modifiedTime() const {
    // Poco counts microseconds, so 1500 nanoseconds become 1; comparisons use the full nanoseconds
    // instead.
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(modified.tv_sec) * 1000000 + modified.tv_nsec / 1000);
}

} // namespace zarv
