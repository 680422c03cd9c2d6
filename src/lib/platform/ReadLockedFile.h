#pragma once

#include <sys/stat.h>

#include <string>

// A regular file opened for reading while writers that lock are kept out: the
// Linux stand-in for opening with the share mode "deny write".
namespace zarv::platform::files {

class ReadLockedFile {
public:
    // Opens with O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (a link, FIFO,
    // socket or device is refused before anything blocks: lstat first, fstat
    // after the open), then takes a non-blocking open-file-description read
    // lock on the whole file. error() tells why when that failed: EAGAIN or
    // EACCES while another program holds a write lock, EINVAL for an entry
    // that is not a regular file.
    explicit ReadLockedFile(const std::string& path);
    // The same for a path its caller found a regular file with lstat just
    // before: not looked at again before the open (fstat still checks it).
    enum class LookedAt { Regular };
    ReadLockedFile(const std::string& path, LookedAt);
    ~ReadLockedFile();
    ReadLockedFile(const ReadLockedFile&) = delete;
    ReadLockedFile& operator=(const ReadLockedFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int error() const { return error_; }
    // The descriptor (blocking mode restored); the lock goes with it.
    int descriptor() const { return fd_; }
    // What fstat told of the open file, before its lock was taken.
    const struct stat& status() const { return status_; }
    // Hands the descriptor over: the caller closes it, which releases the lock.
    int release();

private:
    void open(const std::string& path);

    int fd_ = -1;
    int error_ = 0;
    struct stat status_ {};
};

// True when the entry itself (links not followed) is a regular file.
bool isRegularFile(const std::string& path);

} // namespace zarv::platform::files
