/*
 * Thin wrappers that turn system calls into 0-or-errno answers and convert between timespec and
 * whole microseconds. The path forms pass AT_FDCWD to the folder-relative forms, so each operation
 * has a single implementation.
 */
#include "platform/FileMetadataCalls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace zarv::platform::files {

namespace {

// Takes the call's result as its argument, so errno is read before another call can change it.
int resultOf(int result) {
    return result == 0 ? 0 : errno;
}

int noFollowFlag(Links links) {
    return links == Links::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
}

// Access and modification time both, as utimensat/futimens take them.
void toTimes(std::int64_t microseconds, struct timespec (&times)[2]) {
    std::int64_t seconds = microseconds / 1000000;
    std::int64_t rest = microseconds % 1000000;
    // tv_nsec must lie between 0 and 999999999, but the remainder of a negative number is
    // negative. For -1 microsecond, seconds 0 and rest -1 become seconds -1 and rest 999999, which
    // is 999999000 nanoseconds.
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>(rest * 1000);
    times[1] = times[0];
}

} // namespace

int statEntry(const std::string& path, struct stat& out, Links links) {
    return statEntryAt(AT_FDCWD, path, out, links);
}

int statEntryAt(int folder, const std::string& name, struct stat& out, Links links) {
    return resultOf(::fstatat(folder, name.c_str(), &out, noFollowFlag(links)));
}

bool isReadableAt(int folder, const std::string& name, const struct stat& status) {
    // The effective user is read at the first call and kept for the rest of the process.
    static const uid_t user = ::geteuid();
    if (status.st_uid == user && (status.st_mode & S_IRUSR))
        return true;
    return ::faccessat(folder, name.c_str(), R_OK, AT_EACCESS) == 0;
}

int readLinkTarget(const std::string& path, std::string& target) {
    return readLinkTargetAt(AT_FDCWD, path, target);
}

int readLinkTargetAt(int folder, const std::string& name, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        // readlinkat cuts silently and adds no terminator, so a completely filled buffer may hold
        // only part of the target. A target of 300 bytes fills the first 256, then fits into 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        // Possibly cut short: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

int createLink(const std::string& target, const std::string& path) {
    // The target is stored as given and need not exist; an existing path is not replaced but
    // answers EEXIST.
    return resultOf(::symlink(target.c_str(), path.c_str()));
}

int getModifiedTime(const std::string& path, std::int64_t& microseconds, Links links) {
    return getModifiedTimeAt(AT_FDCWD, path, microseconds, links);
}

int getModifiedTimeAt(int folder, const std::string& name, std::int64_t& microseconds, Links links) {
    struct stat info {};
    // On an error the caller's value stays untouched.
    if (int error = statEntryAt(folder, name, info, links))
        return error;
    microseconds = modifiedMicroseconds(info);
    return 0;
}

std::int64_t modifiedMicroseconds(const struct stat& status) {
    // tv_nsec counts forward even before 1970, so this is the inverse of toTimes(): seconds -1
    // with 999999000 nanoseconds gives -1000000 + 999999 = -1.
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
}

int setModifiedTime(const std::string& path, std::int64_t microseconds, Links links) {
    return setModifiedTimeAt(AT_FDCWD, path, microseconds, links);
}

int setModifiedTimeAt(int folder, const std::string& name, std::int64_t microseconds, Links links) {
    struct timespec times[2];
    toTimes(microseconds, times);
    return resultOf(::utimensat(folder, name.c_str(), times, noFollowFlag(links)));
}

int setOpenModifiedTime(int descriptor, std::int64_t microseconds) {
    struct timespec times[2];
    toTimes(microseconds, times);
    return resultOf(::futimens(descriptor, times));
}

} // namespace zarv::platform::files
