#include "platform/FileMetadataCalls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace zarv::platform::files {

int statEntry(const std::string& path, struct stat& out, Links links) {
    int result = links == Links::Follow ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out);
    return result == 0 ? 0 : errno;
}

int readLinkTarget(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        // Possibly cut short: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

int createLink(const std::string& target, const std::string& path) {
    return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int getModifiedTime(const std::string& path, std::int64_t& microseconds, Links links) {
    struct stat info {};
    if (int error = statEntry(path, info, links))
        return error;
    microseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
    return 0;
}

int setModifiedTime(const std::string& path, std::int64_t microseconds, Links links) {
    std::int64_t seconds = microseconds / 1000000;
    std::int64_t rest = microseconds % 1000000;
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * 1000);
    int flags = links == Links::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0 ? 0 : errno;
}

} // namespace zarv::platform::files
