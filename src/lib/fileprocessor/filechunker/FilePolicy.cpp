/*
 * Picks a chunk-size policy by testing ascending size limits, so each test needs only an upper
 * bound.
 */
#include "fileprocessor/filechunker/FilePolicy.h"

namespace zarv {

// Rounds up so ten chunks suffice: 10485761 bytes give 1048577, where 1048576 would leave one byte
// for an eleventh.
LargeFilePolicy::LargeFilePolicy(std::uint64_t fileSize)
    : FilePolicy(fileSize), chunkSize_(static_cast<std::int32_t>(fileSize / 10 + (fileSize % 10 != 0 ? 1 : 0))) {}

std::shared_ptr<FilePolicy> makeFilePolicy(std::uint64_t fileSize) {
    if (fileSize < kMediumFileSize)
        return std::make_shared<SmallFilePolicy>(fileSize);
    if (fileSize < kLargeFileSize)
        return std::make_shared<MediumFilePolicy>(fileSize);
    if (fileSize < kXLargeFileSize)
        return std::make_shared<LargeFilePolicy>(fileSize);
    return std::make_shared<XLargeFilePolicy>(fileSize);
}

} // namespace zarv
