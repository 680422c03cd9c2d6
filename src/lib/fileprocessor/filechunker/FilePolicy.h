#pragma once

#include <cstdint>
#include <memory>

namespace zarv {

// Decides the chunk size of one file from its size.
class FilePolicy {
public:
    explicit FilePolicy(std::uint64_t fileSize) : fileSize_(fileSize) {}
    virtual ~FilePolicy() = default;
    // Bytes of plaintext per chunk.
    virtual std::int32_t chunkSize() const = 0;

    std::uint64_t fileSize() const { return fileSize_; }

private:
    std::uint64_t fileSize_;
};

constexpr std::uint64_t kMediumFileSize = 1048576;   // 1 MiB
constexpr std::uint64_t kLargeFileSize = 10485760;   // 10 MiB
constexpr std::uint64_t kXLargeFileSize = 104857600; // 100 MiB

// Below 1 MiB (0 included): one chunk.
class SmallFilePolicy : public FilePolicy {
public:
    using FilePolicy::FilePolicy;
    std::int32_t chunkSize() const override { return 1048576; }
};

// 1 MiB up to below 10 MiB: 1 MiB chunks.
class MediumFilePolicy : public FilePolicy {
public:
    using FilePolicy::FilePolicy;
    std::int32_t chunkSize() const override { return 1048576; }
};

// 10 MiB up to below 100 MiB: ten chunks, the last one shorter when the size
// is not a multiple of 10.
class LargeFilePolicy : public FilePolicy {
public:
    explicit LargeFilePolicy(std::uint64_t fileSize);
    std::int32_t chunkSize() const override { return chunkSize_; }

private:
    std::int32_t chunkSize_;
};

// 100 MiB or more: 50 MiB chunks.
class XLargeFilePolicy : public FilePolicy {
public:
    using FilePolicy::FilePolicy;
    std::int32_t chunkSize() const override { return 52428800; }
};

// The policy of a file of that size (compared on all 64 bits).
std::shared_ptr<FilePolicy> makeFilePolicy(std::uint64_t fileSize);

} // namespace zarv
