#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

// The system calls behind the backup engine's file metadata functions. Every
// function answers 0 or an errno value; paths are used as the bytes they are.
// The "At" forms take a name relative to an open folder descriptor, as
// fstatat/utimensat do (AT_FDCWD for the current folder).
namespace zarv::platform::files {

enum class Links { Follow, NoFollow };

// stat (Follow) or lstat (NoFollow).
int statEntry(const std::string& path, struct stat& out, Links links);
int statEntryAt(int folder, const std::string& name, struct stat& out, Links links);

// Whether the process may read the entry whose status is `status`: an entry
// the process's user owns with the owner's read bit set is, without asking
// the system (the owner's bits are its access entry); else faccessat with the
// effective ids.
bool isReadableAt(int folder, const std::string& name, const struct stat& status);

// readlink: the link's target as its bytes, whatever its length.
int readLinkTarget(const std::string& path, std::string& target);
int readLinkTargetAt(int folder, const std::string& name, std::string& target);

// symlink: creates path as a link to target.
int createLink(const std::string& target, const std::string& path);

// The modification time (st_mtim) in microseconds since 1970-01-01 00:00:00
// UTC, negative before; parts below the microsecond are dropped.
int getModifiedTime(const std::string& path, std::int64_t& microseconds, Links links);
int getModifiedTimeAt(int folder, const std::string& name, std::int64_t& microseconds, Links links);
// The same time taken from a status record already read.
std::int64_t modifiedMicroseconds(const struct stat& status);
// Sets the access and the modification time; with NoFollow a link's own
// times are set (utimensat with AT_SYMLINK_NOFOLLOW).
int setModifiedTime(const std::string& path, std::int64_t microseconds, Links links);
int setModifiedTimeAt(int folder, const std::string& name, std::int64_t microseconds, Links links);
// futimens on an open descriptor.
int setOpenModifiedTime(int descriptor, std::int64_t microseconds);

} // namespace zarv::platform::files
