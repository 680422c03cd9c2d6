/*
 * Wraps the platform's file calls so that callers get plain values instead of error codes. The
 * public functions differ mainly in whether they follow a link and which folder a name is relative
 * to; two local helpers do the reading for them. Status-change times and the lock are fixed
 * answers that touch no file.
 */
#include "filemetadata/FileMetadata.h"

#include "platform/FileMetadataCalls.h"

#include <fcntl.h>

namespace zarv::vrfm {

namespace files = zarv::platform::files;
using files::Links;

namespace {

FileStatusPtr statEntry(const std::string& path, Links links) {
    auto status = std::make_shared<FileStatus>();
    struct stat info {};
    // The record is returned zero-filled, never null; a mode of 0 tells a failed read, since a
    // real entry has type bits set.
    if (files::statEntry(path, info, links) != 0)
        return status;
    status->device = static_cast<std::uint32_t>(info.st_dev);
    // Only the low 16 bits fit: inode 65537 becomes 1, so device and inode here cannot prove two
    // entries the same.
    status->inode = static_cast<std::uint16_t>(info.st_ino);
    status->mode = static_cast<std::uint16_t>(info.st_mode & 0xFFFF);
    status->linkCount = static_cast<std::int16_t>(info.st_nlink);
    status->user = static_cast<std::int16_t>(info.st_uid);
    status->group = static_cast<std::int16_t>(info.st_gid);
    status->specialDevice = static_cast<std::uint32_t>(info.st_rdev);
    // Sizes from 2 GiB up do not fit: 3 GiB turns into -1073741824, and 5 GiB into 1 GiB.
    status->size = static_cast<std::int32_t>(info.st_size);
    status->accessTime = info.st_atim.tv_sec;
    status->modificationTime = info.st_mtim.tv_sec;
    status->statusChangeTime = info.st_ctim.tv_sec;
    return status;
}

Poco::Timestamp modifiedTime(int folder, const std::string& name, Links links) {
    std::int64_t microseconds = 0;
    // A file really dated at the epoch gives the same 0 as a failed read.
    if (files::getModifiedTimeAt(folder, name, microseconds, links) != 0)
        return Poco::Timestamp(0);
    return Poco::Timestamp(microseconds);
}

} // namespace

bool isReparsePoint(const std::string& path) {
    struct stat info {};
    // An unreadable or vanished entry counts as a link, so a false answer means the entry was read
    // and is none.
    if (files::statEntry(path, info, Links::NoFollow) != 0)
        return true;
    return S_ISLNK(info.st_mode);
}

std::string getReparsePointTarget(const std::string& path) {
    std::string target;
    if (files::readLinkTarget(path, target) != 0)
        return {};
    return target;
}

void setReparsePointTarget(const std::string& target, const std::string& path) {
    files::createLink(target, path);
}

FileStatusPtr statFile(const std::string& path) {
    return statEntry(path, Links::Follow);
}

FileStatusPtr statLink(const std::string& path) {
    return statEntry(path, Links::NoFollow);
}

Poco::Timestamp getFileModifiedTime(const std::string& path) {
    // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores
    // it.
    return modifiedTime(AT_FDCWD, path, Links::Follow);
}

Poco::Timestamp getLinkModifiedTime(const std::string& path) {
    return modifiedTime(AT_FDCWD, path, Links::NoFollow);
}

Poco::Timestamp getModifiedTimeAt(int folder, const std::string& name) {
    return modifiedTime(folder, name, Links::NoFollow);
}

Poco::Timestamp getFileStatusChangeTime(const std::string&) {
    return Poco::Timestamp(0);
}

Poco::Timestamp getLinkStatusChangeTime(const std::string&) {
    return Poco::Timestamp(0);
}

void setFileModifiedTime(const std::string& path, const Poco::Timestamp& time) {
    files::setModifiedTime(path, time.epochMicroseconds(), Links::Follow);
}

void setLinkModifiedTime(const std::string& path, const Poco::Timestamp& time) {
    files::setModifiedTime(path, time.epochMicroseconds(), Links::NoFollow);
}

bool setModifiedTimeAt(int folder, const std::string& name, const Poco::Timestamp& time) {
    return files::setModifiedTimeAt(folder, name, time.epochMicroseconds(), Links::NoFollow) == 0;
}

bool setOpenFileModifiedTime(int descriptor, const Poco::Timestamp& time) {
    return files::setOpenModifiedTime(descriptor, time.epochMicroseconds()) == 0;
}

void setFileStatusChangeTime(const std::string&, const Poco::Timestamp&) {}

void setLinkStatusChangeTime(const std::string&, const Poco::Timestamp&) {}

FileLock::FileLock(const std::string& path) : path_(path) {}

FileLock::~FileLock() = default;

bool FileLock::acquire() {
    return true;
}

} // namespace zarv::vrfm
