#include "platform/DirectoryListing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace zarv::platform {

namespace {

DirectoryEntry::Kind kindOfMode(mode_t mode) {
    if (S_ISDIR(mode))
        return DirectoryEntry::Kind::Directory;
    if (S_ISREG(mode))
        return DirectoryEntry::Kind::RegularFile;
    if (S_ISLNK(mode))
        return DirectoryEntry::Kind::Link;
    return DirectoryEntry::Kind::Other;
}

DirectoryEntry::Kind kindOf(int folder, const dirent& entry) {
    switch (entry.d_type) {
    case DT_DIR:
        return DirectoryEntry::Kind::Directory;
    case DT_REG:
        return DirectoryEntry::Kind::RegularFile;
    case DT_LNK:
        return DirectoryEntry::Kind::Link;
    case DT_UNKNOWN: {
        struct stat status {};
        if (::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return DirectoryEntry::Kind::Unknown;
        return kindOfMode(status.st_mode);
    }
    default:
        return DirectoryEntry::Kind::Other;
    }
}

} // namespace

int listDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return errno;
    const int descriptor = ::dirfd(directory);
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back({name, kindOf(descriptor, *entry)});
    }
    ::closedir(directory);
    return error;
}

} // namespace zarv::platform
