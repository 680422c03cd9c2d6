/*
 * Reads and writes whole files, creates folders and holds lock files, answering with errno values.
 * New content goes into a synced temporary file beside its destination and gets its real name only
 * when complete, so readers of that name do not meet a half-written file. Replacing does this with
 * rename, creating once with link, and both then sync the folder.
 */
#include "platform/FileUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform::files {

namespace {

// write may take only part of the data, so the loop goes on from the bytes already accepted; an
// interrupted call is repeated.
int writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Syncing a file does not make its name durable; the folder that holds the entry needs its own
// fsync.
int syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Writes content into a new temporary file next to path; its name goes to tempPath.
int writeTemporary(const std::string& path, const std::string& content, mode_t mode, std::string& tempPath) {
    // The same folder means the same file system, which rename and link both require.
    std::string pattern = path + ".tmpXXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    // mkostemp creates the file with mode 0600; fchmod then sets the requested mode exactly, since
    // the umask does not apply to it.
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (!error)
        error = writeAll(fd, content);
    if (!error && ::fsync(fd) != 0)
        error = errno;
    // close may report a late write error, but an earlier error takes precedence.
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error) {
        ::unlink(pattern.c_str());
        return error;
    }
    tempPath = pattern;
    return 0;
}

} // namespace

std::string folderOf(const std::string& path) {
    // "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".".
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

int makeFolderLevels(const std::string& path, mode_t mode, bool exactMode) {
    if (path.empty())
        return ENOENT;
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    std::string parent = folderOf(path);
    // Missing parents are made first: for "a/b/c" with only "a" present, the recursion makes "a/b"
    // and then "a/b/c".
    if (parent != path && parent != "." && parent != "/") {
        if (int error = makeFolderLevels(parent, mode, exactMode))
            return error;
    }
    // EEXIST here means that someone else made the folder after the stat above.
    if (::mkdir(path.c_str(), mode) != 0)
        return errno == EEXIST ? 0 : errno;
    // The umask reduces the mode given to mkdir: 0775 under umask 022 becomes 0755 until this
    // chmod. Folders that already existed keep their mode.
    if (exactMode && ::chmod(path.c_str(), mode) != 0)
        return errno;
    return 0;
}

} // namespace

int makeFolders(const std::string& path, mode_t mode) { return makeFolderLevels(path, mode, false); }

int makeFoldersWithExactMode(const std::string& path, mode_t mode) { return makeFolderLevels(path, mode, true); }

int readWholeFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Collected apart, so the caller's content changes only after a complete read.
    std::string result;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    content.swap(result);
    return 0;
}

int replaceFile(const std::string& path, const std::string& content, mode_t mode) {
    std::string tempPath;
    if (int error = writeTemporary(path, content, mode, tempPath))
        return error;
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(tempPath.c_str());
        return error;
    }
    // An error from this sync is returned although the new content already stands under path.
    return syncFolder(folderOf(path));
}

int createFileOnce(const std::string& path, const std::string& content, mode_t mode) {
    std::string tempPath;
    if (int error = writeTemporary(path, content, mode, tempPath))
        return error;
    // link() never replaces an existing file: the first creator wins.
    int error = ::link(tempPath.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(tempPath.c_str());
    if (error)
        return error;
    return syncFolder(folderOf(path));
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, mode_t mode, Wait wait) {
    // The mode counts only when this call creates the file, and the umask reduces it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    // With Wait::No a lock held elsewhere fails at once with EWOULDBLOCK, which ends up in error_;
    // otherwise flock blocks until the lock is free.
    const int operation = wait == Wait::No ? LOCK_EX | LOCK_NB : LOCK_EX;
    while (::flock(fd_, operation) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

} // namespace zarv::platform::files
