#pragma once

#include <string>
#include <sys/types.h>

// File helpers shared by the hives and the protection key. Every function
// answers 0 or an errno value.
namespace zarv::platform::files {

// Creates the folder and its missing parents; new folders get the given mode.
int makeFolders(const std::string& path, mode_t mode);
// The same, but each folder made here gets exactly that mode, whatever the
// process's umask (for folders every user of the machine reads); a folder that
// exists keeps its own mode.
int makeFoldersWithExactMode(const std::string& path, mode_t mode);

// Reads the whole file (ENOENT when it does not exist).
int readWholeFile(const std::string& path, std::string& content);

// Replaces the file atomically: a temporary file in the same folder with the
// given mode, written and fsynced, renamed over the path, folder fsynced.
int replaceFile(const std::string& path, const std::string& content, mode_t mode);

// Creates the file with the given content only when it does not exist yet,
// atomically (readers never see it partly written): EEXIST when it existed.
int createFileOnce(const std::string& path, const std::string& content, mode_t mode);

// The folder part of a path ("." when there is none).
std::string folderOf(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, created with the given
// mode when missing, held for the object's lifetime. flock locks belong to the
// open file, so two threads of one process exclude each other as well.
class ExclusiveFileLock {
public:
    enum class Wait { UntilFree, No };

    // With Wait::No the lock is only tried: error() is EWOULDBLOCK while
    // another open file holds it.
    ExclusiveFileLock(const std::string& path, mode_t mode, Wait wait = Wait::UntilFree);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // 0 when the lock is held.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace zarv::platform::files
