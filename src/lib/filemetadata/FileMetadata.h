#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <memory>
#include <string>

// File metadata that the framework's file class does not offer. None of these
// throws for a file-system condition: failures give 0, an empty text, a
// zero-filled record or no effect. Times are framework timestamps (stat's
// st_mtim to the microsecond); 0 stands for "unknown". Setting a modified
// time sets the access time too, as the framework's file class does.
// Paths are UTF-8 and used as the bytes they are.
namespace zarv::vrfm {

// One entry's status record, laid out like the Windows runtime's
// _stat64i32 (32-bit size, 64-bit times in seconds). Only mode is used by the
// system: the low 16 bits of st_mode, stored as FileInfo.permissions.
struct FileStatus {
    std::uint32_t device = 0;
    std::uint16_t inode = 0;
    std::uint16_t mode = 0;
    std::int16_t linkCount = 0;
    std::int16_t user = 0;
    std::int16_t group = 0;
    std::uint32_t specialDevice = 0;
    std::int32_t size = 0;
    std::int64_t accessTime = 0;
    std::int64_t modificationTime = 0;
    std::int64_t statusChangeTime = 0;
};
using FileStatusPtr = std::shared_ptr<FileStatus>;

// True for a symbolic link, and for a path whose own entry cannot be read.
bool isReparsePoint(const std::string& path);
// The link's target as stored in the link; empty when path is no readable link.
std::string getReparsePointTarget(const std::string& path);
// Creates path as a link to target; errors are swallowed.
void setReparsePointTarget(const std::string& target, const std::string& path);

// Zero-filled, then filled from stat (statFile follows a link, statLink
// describes the link itself).
FileStatusPtr statFile(const std::string& path);
FileStatusPtr statLink(const std::string& path);

Poco::Timestamp getFileModifiedTime(const std::string& path);
// The link's own time, not its target's.
Poco::Timestamp getLinkModifiedTime(const std::string& path);
// Always 0.
Poco::Timestamp getFileStatusChangeTime(const std::string& path);
Poco::Timestamp getLinkStatusChangeTime(const std::string& path);

void setFileModifiedTime(const std::string& path, const Poco::Timestamp& time);
// Sets the link's own time; the target keeps its time.
void setLinkModifiedTime(const std::string& path, const Poco::Timestamp& time);
// Relative to an open folder descriptor, never following a link: the
// entry's own time (a link's, not its target's). Setting answers success.
Poco::Timestamp getModifiedTimeAt(int folder, const std::string& name);
bool setModifiedTimeAt(int folder, const std::string& name, const Poco::Timestamp& time);
// On an open file (futimens).
bool setOpenFileModifiedTime(int descriptor, const Poco::Timestamp& time);
// Do nothing: a status-change time cannot be set.
void setFileStatusChangeTime(const std::string& path, const Poco::Timestamp& time);
void setLinkStatusChangeTime(const std::string& path, const Poco::Timestamp& time);

// A per-path lock that excludes nobody: acquire always succeeds, even while
// another holder has acquired the same path.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool acquire();

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace zarv::vrfm
