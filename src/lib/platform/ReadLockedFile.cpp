/*
 * Refuses entries that are not regular files, then opens and locks the file, storing the
 * descriptor in fd_ as the last step. A failure before that closes what was opened and leaves fd_
 * at -1 with a reason in error_, so the destructor has nothing to close.
 */
#include "platform/ReadLockedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform::files {

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ReadLockedFile::ReadLockedFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        error_ = EINVAL;
        return;
    }
    open(path);
}

ReadLockedFile::ReadLockedFile(const std::string& path, LookedAt) {
    open(path);
}

void ReadLockedFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    // The entry may have been replaced between lstat and open.
    if (::fstat(fd, &status_) != 0 || !S_ISREG(status_.st_mode)) {
        error_ = EINVAL;
        ::close(fd);
        return;
    }
    // Open-file-description locks require l_pid to be 0, which the empty braces ensure; a length
    // of 0 reaches to the end of the file, even if it grows.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        error_ = errno;
        ::close(fd);
        return;
    }
    // O_NONBLOCK is the only flag F_SETFL changes that the open set, so setting none clears it.
    ::fcntl(fd, F_SETFL, 0);
    fd_ = fd;
}

ReadLockedFile::~ReadLockedFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

int ReadLockedFile::release() {
    int fd = fd_;
    // Without this the destructor would close a descriptor the caller now owns.
    fd_ = -1;
    return fd;
}

} // namespace zarv::platform::files
