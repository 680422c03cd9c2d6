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
#include <vector>

namespace zarv::test {

// A chunk's bytes written to a temporary file as a PUT's body arrives, so
// that no body passes through memory whole. The file goes with the object
// unless the store has put it in place.
class StagedBytes {
public:
    explicit StagedBytes(const std::filesystem::path& path);
    ~StagedBytes();
    StagedBytes(const StagedBytes&) = delete;
    StagedBytes& operator=(const StagedBytes&) = delete;

    void append(const char* data, std::size_t size);
    // Starts writing what was written to disk, without waiting.
    void startWriting();
    // Puts what was written on disk (once) and closes the file.
    void sync();
    // Renames the file to `target`; from then on it is no longer this object's.
    void moveTo(const std::filesystem::path& target);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool synced_ = false;
    bool placed_ = false;
};

class DoubleChunkStore {
public:
    // (pool, DHT id, type)
    using Key = std::tuple<std::string, std::string, std::int32_t>;
    enum class Release { Absent, NotHolder, Released };

    virtual ~DoubleChunkStore() = default;

    // A PUT: keeps the chunk, its holders those held before plus (owner, signature).
    // Its bytes are in chunk.bytes, or in `staged` when the store gave one.
    virtual void hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) = 0;
    // Where a PUT's body is to be written as it arrives; none when the store
    // takes the bytes in memory.
    virtual std::unique_ptr<StagedBytes> stage() { return nullptr; }
    // Hands the chunk's bytes out in blocks, `begin` told their size first;
    // false, and nothing handed out, when the store holds no such chunk.
    virtual bool readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                           const std::function<void(const char* data, std::size_t size)>& block) const;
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
    void hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) override;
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
// Nothing of a chunk stays in memory. A chunk's changes are ordered by the
// lock of its key's stripe (a PUT's bytes are written before it is taken,
// read outside it). A hold or put returns once the chunk is on disk: bytes and
// record synced, then renamed, then the folder synced, one sync of the folder
// serving every concurrent PUT whose renames it covers.
class FolderChunkStore : public DoubleChunkStore {
public:
    explicit FolderChunkStore(const std::filesystem::path& folder);

    void hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) override;
    std::unique_ptr<StagedBytes> stage() override;
    bool readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                   const std::function<void(const char* data, std::size_t size)>& block) const override;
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
    std::filesystem::path bytesPath(const Key& key) const;
    std::filesystem::path recordPath(const Key& key) const;
    // The chunk's record without its bytes; false when there is none.
    bool readRecord(const Key& key, DoubleChunk& chunk) const;

    std::filesystem::path folder_;
    FolderSyncRounds syncRounds_;
    mutable std::array<std::mutex, 256> keyLocks_;
    std::atomic<std::uint64_t> staged_{0};
};

// Reads what a double program keeps in its data folder from outside the
// program, without changing it: every chunk's key and record, with its bytes.
// Records are replaced whole, so none is seen half written; a chunk whose
// bytes go meanwhile is left out.
void forEachChunkInFolder(const std::filesystem::path& dataFolder,
                          const std::function<void(const DoubleChunkStore::Key&, const DoubleChunk&)>& visit);

// A block of this thread's own for moving bytes between a socket and a file.
std::vector<char>& transferBlock();

// Writes a file 0600 under a temporary name beside it, its data on disk, and
// renames it into place.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);
// Makes the folder (and its parents) and gives it mode 0700.
void makePrivateFolder(const std::filesystem::path& folder);

} // namespace zarv::test
