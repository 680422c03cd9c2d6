/*
 * Lists a folder through one open directory stream and answers questions about its entries
 * relative to that stream's descriptor. An object made by byPath() has no stream but a usable
 * descriptor, so it can examine entries though not list them.
 */
#include "platform/DirectoryListing.h"

#include "platform/FileMetadataCalls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
    // The type that readdir delivers saves a status call for each entry; only file systems that
    // leave it unknown cost one.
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
    return OpenFolder(folder).list(entries);
}

OpenFolder::OpenFolder(const std::string& path) : directory_(::opendir(path.c_str())) {
    error_ = directory_ ? 0 : errno;
    // The descriptor belongs to the stream, so closedir() ends both and it is never closed by
    // itself.
    descriptor_ = directory_ ? ::dirfd(directory_) : -1;
}

// AT_FDCWD rather than -1 keeps status() and mayRead() working, while list() answers ENOTDIR.
OpenFolder::OpenFolder() : descriptor_(AT_FDCWD) {}

OpenFolder OpenFolder::byPath() { return OpenFolder(); }

OpenFolder::~OpenFolder() { close(); }

void OpenFolder::close() {
    if (!directory_)
        return;
    ::closedir(directory_);
    directory_ = nullptr;
    descriptor_ = -1;
    error_ = EBADF;
}

int OpenFolder::list(std::vector<DirectoryEntry>& entries) {
    if (!directory_)
        return error_ ? error_ : ENOTDIR;
    for (;;) {
        // readdir returns null at the end and on an error alike; clearing errno first tells them
        // apart, and the end answers 0.
        errno = 0;
        const dirent* entry = ::readdir(directory_);
        if (!entry)
            return errno;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Entries are appended to what the vector holds, and those read before an error stay in
        // it.
        entries.push_back({name, kindOf(descriptor_, *entry)});
    }
}

int OpenFolder::status(const std::string& name, struct stat& out) const {
    if (descriptor_ == -1)
        return error_;
    return ::fstatat(descriptor_, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool OpenFolder::mayRead(const std::string& name, const struct stat& status) const {
    // A folder that could not be opened has descriptor -1: the system, if
    // asked, answers EBADF.
    return files::isReadableAt(descriptor_, name, status);
}

} // namespace zarv::platform
