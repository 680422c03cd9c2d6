#include "fileprocessor/filechunker/FileEntry.h"

#include "platform/FileMetadataCalls.h"

#include <sys/stat.h>

namespace zarv {

FileEntry examineFile(const std::string& path) {
    namespace files = platform::files;
    FileEntry entry;
    struct stat info {};
    if (files::statEntry(path, info, files::Links::NoFollow) != 0)
        return entry;
    entry.exists = true;
    entry.isLink = S_ISLNK(info.st_mode);
    entry.readable = entry.isLink || files::isReadable(path);
    entry.size = static_cast<std::uint64_t>(info.st_size);
    return entry;
}

} // namespace zarv
