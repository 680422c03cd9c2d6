#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

// The system calls behind the backup engine's file metadata functions. Every
// function answers 0 or an errno value; paths are used as the bytes they are.
namespace zarv::platform::files {

enum class Links { Follow, NoFollow };

// stat (Follow) or lstat (NoFollow).
int statEntry(const std::string& path, struct stat& out, Links links);

// readlink: the link's target as its bytes, whatever its length.
int readLinkTarget(const std::string& path, std::string& target);

// symlink: creates path as a link to target.
int createLink(const std::string& target, const std::string& path);

// The modification time in microseconds since 1970-01-01 00:00:00 UTC.
int getModifiedTime(const std::string& path, std::int64_t& microseconds, Links links);
// Sets only the modification time (the access time stays); with NoFollow a
// link's own time is set (utimensat with AT_SYMLINK_NOFOLLOW).
int setModifiedTime(const std::string& path, std::int64_t microseconds, Links links);

} // namespace zarv::platform::files
