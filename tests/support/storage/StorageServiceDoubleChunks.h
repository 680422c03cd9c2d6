#pragma once

// Where the double keeps its chunks: in memory (the double inside a test), or
// in a folder (the double program, whose memory stays flat as data grows).
// Both are safe to use from several request threads at once.

#include "FolderSyncRounds.h"
#include "StorageServiceDouble.h"

#include <json/value.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace zarv::test {

class DoubleChunkStore {
public:
    // (pool, DHT id, type)
    using Key = std::tuple<std::string, std::string, std::int32_t>;
    enum class Release { Absent, NotHolder, Released };

    virtual ~DoubleChunkStore() = default;

    // A PUT: keeps the chunk, its holders those held before plus (owner, signature).
    virtual void hold(const Key& key, DoubleChunk chunk) = 0;
    // A DELETE: releases (owner, signature); the chunk goes with its last holder.
    virtual Release release(const Key& key, const std::string& owner, const std::string& signature) = 0;
    // Keeps the chunk as given (holders included), replacing what was there.
    virtual void put(const Key& key, const DoubleChunk& chunk) = 0;
    virtual std::shared_ptr<const DoubleChunk> find(const Key& key) const = 0;
    virtual bool contains(const Key& key) const = 0;
    virtual bool drop(const Key& key) = 0;
    // Changes one byte in the chunk's middle; false when absent or empty.
    virtual bool corrupt(const Key& key) = 0;
    virtual std::size_t size() const = 0;
    virtual void forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const = 0;
};

class MemoryChunkStore : public DoubleChunkStore {
public:
    void hold(const Key& key, DoubleChunk chunk) override;
    Release release(const Key& key, const std::string& owner, const std::string& signature) override;
    void put(const Key& key, const DoubleChunk& chunk) override;
    std::shared_ptr<const DoubleChunk> find(const Key& key) const override;
    bool contains(const Key& key) const override;
    bool drop(const Key& key) override;
    bool corrupt(const Key& key) override;
    std::size_t size() const override;
    void forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const override;

private:
    mutable std::mutex mutex_;
    std::map<Key, std::shared_ptr<const DoubleChunk>> chunks_;
};

// One file per chunk below <folder>/chunks/ (its bytes, written once under a
// temporary name and renamed into place) beside a small "<file>.json" record
// of its owner, signature and holders, rewritten alone when they change.
// Nothing of a chunk stays in memory. A chunk's record changes are ordered by
// a lock of its own key's stripe, its bytes read and written outside it; a
// hold or put returns once the chunk is on disk, the renames of concurrent
// ones made durable by shared syncs of the folder.
class FolderChunkStore : public DoubleChunkStore {
public:
    explicit FolderChunkStore(const std::filesystem::path& folder);

    void hold(const Key& key, DoubleChunk chunk) override;
    Release release(const Key& key, const std::string& owner, const std::string& signature) override;
    void put(const Key& key, const DoubleChunk& chunk) override;
    std::shared_ptr<const DoubleChunk> find(const Key& key) const override;
    bool contains(const Key& key) const override;
    bool drop(const Key& key) override;
    bool corrupt(const Key& key) override;
    std::size_t size() const override;
    void forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const override;

    // Records for the chunks a state file of the former layout lists (its
    // "chunks" entries), whose bytes are already in place.
    void adoptListedChunks(const Json::Value& entries);

private:
    static std::filesystem::path madeFolder(const std::filesystem::path& folder);
    std::mutex& lockOf(const Key& key) const;
    void putRecord(const Key& key, const DoubleChunk& chunk);
    // Puts the bytes staged (none when they were already in place) under the
    // chunk's name unless a chunk is there; with the key's lock held.
    void placeBytes(const Key& key, const std::filesystem::path& staged, const std::string& bytes);
    std::filesystem::path bytesPath(const Key& key) const;
    std::filesystem::path recordPath(const Key& key) const;
    // The chunk's record without its bytes; false when there is none.
    bool readRecord(const Key& key, DoubleChunk& chunk) const;
    // Writes the bytes under a temporary name of this writer's own; the path written.
    std::filesystem::path stageBytes(const std::string& bytes);

    std::filesystem::path folder_;
    FolderSyncRounds syncRounds_;
    mutable std::array<std::mutex, 64> keyLocks_;
    std::atomic<std::uint64_t> staged_{0};
};

// Reads what a double program keeps in its data folder from outside the
// program, without changing it: every chunk's key and record, with its bytes.
// Records are replaced whole, so none is seen half written; a chunk whose
// bytes go meanwhile is left out.
void forEachChunkInFolder(const std::filesystem::path& dataFolder,
                          const std::function<void(const DoubleChunkStore::Key&, const DoubleChunk&)>& visit);

// Writes a file 0600 under a temporary name beside it, its data on disk, and
// renames it into place.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);
// Makes the folder (and its parents) and gives it mode 0700.
void makePrivateFolder(const std::filesystem::path& folder);

} // namespace zarv::test
