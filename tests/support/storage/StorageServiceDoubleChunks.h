#pragma once

// Where the double keeps its chunks: in memory (the double inside a test), or
// in a folder (the double program, whose memory stays flat as data grows).
// Both are safe to use from several request threads at once.

#include "BodyChecks.h"
#include "ChunkIndex.h"
#include "ChunkLog.h"
#include "PackSyncRounds.h"
#include "StorageServiceDouble.h"

#include <json/value.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace zarv::test {

// Where a PUT's body is written as it arrives, so that no body passes through
// memory whole (a small one through a lent block); what it was given is
// dropped unless the store keeps it.
class StagedBytes {
public:
    virtual ~StagedBytes() = default;
    // Where the next `size` bytes may be read straight into before they are
    // appended from there; null when they are to be read elsewhere.
    virtual char* room(std::size_t /*size*/) { return nullptr; }
    virtual void append(const char* data, std::size_t size) = 0;
};

// How a folder store makes its writes durable before it answers.
struct FolderKeeping {
    // One sync per PUT, shared with no other; else one round serves all
    // PUTs that arrived while the round before ran.
    bool syncEachPut = false;
    // A round's sync; fdatasync of each pack written when none is given.
    std::shared_ptr<PackSync> sync;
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
    // The same, returning before the PUT is durable when the store syncs it
    // later: once its entries are written (else it throws) `then` makes what
    // is told once the PUT is durable (or that its sync failed).
    using Then = std::function<std::unique_ptr<AfterSync>()>;
    virtual void holdThen(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged, const Then& then) {
        hold(key, std::move(chunk), std::move(staged));
        then()->synced(true);
    }
    // Where a PUT's body of `size` bytes for `key` is to be written as it
    // arrives; none when the store takes the bytes in memory.
    virtual std::unique_ptr<StagedBytes> stage(const Key& /*key*/, std::size_t /*size*/) { return nullptr; }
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

// A PUT replaces the chunk, moving the holders held before over to it; find
// hands out a copy.
class MemoryChunkStore : public DoubleChunkStore {
public:
    void hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) override;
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

private:
    mutable std::mutex mutex_;
    // Holders change in place under the lock; bytes never do (a corrupt
    // replaces the chunk), so readBytes hands them out without it.
    std::map<Key, std::shared_ptr<DoubleChunk>> chunks_;
};

// The chunks as entries appended to packs below <folder>/chunks/ (see
// ChunkLog.h); in memory only an index of where each held chunk's bytes and
// latest record lie. A PUT's body goes to its place in the pack as it arrives;
// a hold, put, release or drop returns once its entries are durable, one sync
// round serving every change that arrived while the round before ran. A
// chunk's changes are ordered by the lock of its key's stripe; its bytes never
// change under its key: a PUT of a chunk already held drops its body as it
// arrives and appends a holder change only. Released bytes stay in their
// pack, no longer reachable. Each run appends to packs of its own; empty ones
// are removed when the store is made. Making it reads the records alone:
// the bytes they name are checked after (BodyChecks), and a chunk whose
// bytes were cut short is then held by none. A folder of the former layout (one
// file per chunk beside a "<file>.json" record) is moved into the packs when
// the store is made.
class FolderChunkStore : public DoubleChunkStore {
public:
    explicit FolderChunkStore(const std::filesystem::path& folder, const FolderKeeping& keeping = {});

    void hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) override;
    void holdThen(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged, const Then& then) override;
    std::unique_ptr<StagedBytes> stage(const Key& key, std::size_t size) override;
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

    // Moves the chunks a state file of the former layout lists (its "chunks"
    // entries), whose bytes lie in files of their own, into the packs.
    void adoptListedChunks(const Json::Value& entries);
    // Waits until the bytes found at the start were checked.
    void awaitBodyChecks();

private:
    class Region;
    class HolderMarks;
    using Written = std::vector<std::shared_ptr<PackFile>>;
    // What the index knows of a held chunk, with its holders' marks.
    struct Held {
        ChunkSpots spots;
        std::shared_ptr<HolderMarks> marks;
    };

    static std::filesystem::path madeFolder(const std::filesystem::path& folder);
    void removeEmptyPacks();
    std::mutex& lockOf(const std::string& key) const;
    // The parts of what is written at `at` in pack number `pack`.
    using PartsAt = std::function<std::vector<std::string_view>(std::uint32_t pack, std::uint64_t at)>;
    // A record or holder change among the parts, copied beside the pack.
    struct Copied {
        EntryKind kind;
        const std::string& key;
        const std::string& body; // as the parts left it
        std::uint64_t bodyAt;    // from the parts' beginning
    };
    // Writes the parts at the end of the newest pack (made when there is none
    // or it is full) in one write, as the beginning of `size` bytes of
    // entries; the pack and where they lie. A failed write is cut off again.
    std::pair<std::shared_ptr<PackFile>, std::uint64_t> appendToNewest(const PartsAt& parts, std::uint64_t size,
                                                                      const Copied* copied = nullptr);
    // An entry of `size` body bytes begun at the end of the newest pack.
    std::unique_ptr<Region> reserve(EntryKind kind, const std::string& key, std::uint64_t size);
    // A whole entry in one write; where its body lies.
    EntrySpot appendEntry(EntryKind kind, const std::string& key, const std::string& body, Written& written);
    std::shared_ptr<PackFile> pack(std::uint32_t number) const;
    bool locate(const std::string& key, ChunkSpots& spots) const;
    // The held chunk's index entry and marks, read when no change of this
    // run needed them yet; false when none is held. With the key's lock held.
    bool heldWithMarks(const std::string& key, Held& held);
    // Appends the chunk's record (its bytes at `bytes`) and notes it in the
    // index; with the key's lock held.
    void writeRecord(const std::string& key, const DoubleChunk& chunk, const EntrySpot& bytes, Written& written);
    // The chunk's bytes and its record in one write, noted in the index;
    // with the key's lock held.
    void writeBytesAndRecord(const std::string& key, const DoubleChunk& chunk, std::string_view bytes,
                             Written& written);
    void noteRecord(const std::string& key, const DoubleChunk& chunk, const EntrySpot& bytes, const EntrySpot& record);
    // Appends one holder's change after the chunk's latest record; with the
    // key's lock held.
    void writeHolderChange(const std::string& key, Held& held, bool added, const std::string& owner,
                           const std::string& signature, Written& written);
    // The chunk's bytes and record, holders as given.
    void writeChunk(const std::string& key, const DoubleChunk& chunk, Written& written);
    // A PUT's entries, not yet synced; what its sync is to cover.
    Written writeHeld(const std::string& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged);
    void dropCutShort(const std::vector<EntrySpot>& cutShort);
    void adoptFormerFiles();
    void adoptFormerChunk(const Json::Value& record, Written& written, std::vector<std::filesystem::path>& former);
    void finishAdopting(const Written& written, const std::vector<std::filesystem::path>& former);

    std::filesystem::path folder_;
    PackSyncRounds rounds_;
    // Held through an append's write; packs_ has a lock of its own, so that
    // looking a pack up never waits for another PUT's write.
    mutable std::mutex packsMutex_;
    mutable std::mutex packListMutex_;
    Packs packs_;
    std::shared_ptr<PackFile> newest_; // appended to; none until the first entry
    std::uint64_t end_ = 0;            // of the newest pack
    std::uint32_t nextPack_ = 1;
    mutable std::mutex indexMutex_;
    ChunkIndex index_;
    // The holders of chunks that a change of this run concerned.
    std::unordered_map<std::string, std::shared_ptr<HolderMarks>> marks_;
    mutable std::array<std::mutex, 256> keyLocks_;
    // Last: its thread ends before what it tells goes.
    std::unique_ptr<BodyChecks> checks_;
};

// Reads what a double program keeps in its data folder from outside the
// program, without changing it: every chunk's key and record, with its bytes.
// Records are replaced whole, so none is seen half written; a chunk whose
// bytes go meanwhile is left out.
void forEachChunkInFolder(const std::filesystem::path& dataFolder,
                          const std::function<void(const DoubleChunkStore::Key&, const DoubleChunk&)>& visit);

// A block for moving bytes between a socket and a file, lent for as long as
// this object lives. Each connection has a thread, but a thread holds a block
// only while it moves a body, so far fewer blocks are made than there are
// connections; the one given back last is lent first, so the pages in use
// stay few. A body that fits a small block gets one. A larger block would
// save only a few system calls a large body.
class TransferBlock {
public:
    // At least `bytes` bytes, or kLargest for more.
    explicit TransferBlock(std::size_t bytes);
    ~TransferBlock();
    TransferBlock(const TransferBlock&) = delete;
    TransferBlock& operator=(const TransferBlock&) = delete;

    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Frees the blocks no one holds (after a burst of requests).
    static void freeIdle();

    static constexpr std::size_t kLargest = 64 * 1024;

private:
    static constexpr std::size_t kSmall = 16 * 1024;
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// The file's bytes; `found` false (and none) when it cannot be opened.
std::string readWholeFile(const std::filesystem::path& path, bool& found);
// Writes a file 0600 under a temporary name beside it, its data on disk, and
// renames it into place.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);
// Makes the folder (and its parents) and gives it mode 0700.
void makePrivateFolder(const std::filesystem::path& folder);

} // namespace zarv::test
