#pragma once

// Makes the renames done in one folder durable with as few syncs as possible:
// every caller waits for an fsync of the folder that began after it called,
// and one such fsync serves all callers that arrived while the one before ran.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace zarv::test {

class FolderSyncRounds {
public:
    explicit FolderSyncRounds(const std::filesystem::path& folder);
    ~FolderSyncRounds();
    FolderSyncRounds(const FolderSyncRounds&) = delete;
    FolderSyncRounds& operator=(const FolderSyncRounds&) = delete;

    // Returns once what was renamed in the folder before the call is on disk;
    // throws Poco::FileException when the folder cannot be synced.
    void sync();

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable roundEnded_;
    std::uint64_t requested_ = 0; // callers so far
    std::uint64_t covered_ = 0;   // callers served by the rounds ended so far
    bool running_ = false;
};

} // namespace zarv::test
