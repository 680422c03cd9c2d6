#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fileprocessor/filechunker/DroppedHashes.h"
#include "fileprocessor/filechunker/PageRegion.h"

namespace zarv {

// A chunk made lately from a small slice: the slice's bytes, kept to tell a
// duplicate for certain (two slices may share a SHA-1), and the chunk made of them.
class RecentChunk {
public:
    // The bytes go into `block`, taken from `region` for plainSize + storedSize
    // bytes and given back when the chunk goes.
    RecentChunk(std::size_t keyIndex, const unsigned char* plain, std::size_t plainSize, std::string plainDigestHex,
                std::string idHex, const unsigned char* stored, std::size_t storedSize,
                std::shared_ptr<PageRegion> region, unsigned char* block);
    ~RecentChunk();
    RecentChunk(const RecentChunk&) = delete;
    RecentChunk& operator=(const RecentChunk&) = delete;

    const std::string& plainDigestHex() const { return plainDigestHex_; }
    const std::string& idHex() const { return idHex_; }
    const unsigned char* stored() const { return bytes_ + plainSize_; }
    std::size_t storedSize() const { return storedSize_; }
    // The memory it holds, bookkeeping included.
    std::size_t footprint() const;
    bool isOf(std::size_t keyIndex, const unsigned char* plain, std::size_t size) const;

private:
    std::size_t keyIndex_;
    std::string plainDigestHex_;
    std::string idHex_;
    std::size_t plainSize_;
    std::size_t storedSize_;
    std::shared_ptr<PageRegion> region_;
    unsigned char* bytes_; // the slice, then the stored bytes
};

// The chunks one job made lately from slices of at most kLargestSlice bytes,
// so that the same bytes under the same key are sent as the chunk made before
// (the same id and stored bytes) instead of being digested, compressed and
// encrypted again. A slice is looked up by a CRC-64 of its bytes and its key,
// then compared byte for byte. Holds at most its budget (the slices, their
// chunks and the bookkeeping), dropping the least lately used first (a chunk
// found is used again, one kept once full mostly counts as used least
// lately); a chunk found stays alive with whoever sends it. The budget in
// force starts at an eighth and grows a step once the slices missed that it
// had dropped before reach a share of those kept since its last step, so a
// job whose slices seldom repeat does not carry the whole budget. The bytes
// live in a region of pages the size of the budget in force and an eighth
// more for the gaps: kept in the allocator's arenas, chunks that stay for a
// while among the job's short-lived buffers left the arenas holding three
// times the budget. Any thread.
class RecentChunks {
public:
    // A checkout of about a thousand source files (each 2-4 times its size
    // here: the slice and its compressed chunk) fits; a job carries the whole
    // budget only once its repeated slices have grown it that far.
    static constexpr std::size_t kDefaultBudget = 8 * 1024 * 1024;
    static constexpr std::size_t kStartingBudget = kDefaultBudget / 8;
    // A slice read whole into one block of the chunk maker.
    static constexpr std::size_t kLargestSlice = 256 * 1024;
    // Slices offered to keep are counted in windows of kWindowOffered: after a
    // window in which fewer than one in kScarceHitsPer was found again, only
    // one slice in kSampledEvery is kept, until a window's sampled slices are
    // found often enough again (about a quarter of the slices copies). The
    // sample is taken by the slices' contents.
    static constexpr std::uint64_t kWindowOffered = 4096;
    static constexpr std::uint64_t kScarceHitsPer = 64;
    static constexpr std::uint64_t kSampledEvery = 16;
    // The bookkeeping of an entry as glibc's allocator counts it: its list
    // and index nodes and buckets, the shared object and its two hex texts;
    // and the rounding of its bytes to the region's grain.
    static constexpr std::size_t kEntryOverhead = 416;

    // Holds at most startingBudget until misses of dropped slices grow it
    // towards budget.
    explicit RecentChunks(std::size_t budget = kDefaultBudget, std::size_t startingBudget = kStartingBudget);
    RecentChunks(const RecentChunks&) = delete;
    RecentChunks& operator=(const RecentChunks&) = delete;

    // The chunk made before of exactly these bytes under this key, or null.
    std::shared_ptr<const RecentChunk> find(const std::vector<unsigned char>& key, const unsigned char* plain,
                                            std::size_t size);
    // Keeps the chunk just made of these bytes under this key; a slice too
    // large for the cache is not kept.
    void keep(const std::vector<unsigned char>& key, const unsigned char* plain, std::size_t size,
              const std::string& plainDigestHex, const std::string& idHex, const unsigned char* stored,
              std::size_t storedSize);

    std::size_t heldBytes() const;
    // What it may hold now.
    std::size_t budgetInForce() const;
    std::size_t entries() const;
    // Slices found here since the cache was made.
    std::uint64_t hits() const;

private:
    // A key's place among those seen (kKeys at most); false when there is no room.
    bool keyIndex(const std::vector<unsigned char>& key, bool add, std::size_t& index);
    // A CRC-64 of the bytes with their size, then with the key's place.
    static std::uint64_t contentHash(const unsigned char* plain, std::size_t size);
    static std::uint64_t lookupHash(std::size_t keyIndex, std::uint64_t contentHash);
    // The region's bytes for a budget: an eighth more for the gaps.
    static std::size_t regionBytesFor(std::size_t budget) { return budget + budget / kRegionSlack; }
    using Entry = std::shared_ptr<const RecentChunk>;
    using ByUse = std::list<std::pair<std::uint64_t, Entry>>;

    // Whether the slice offered now is kept: all of them, or a sample while
    // slices are seldom found (a job of unique files would pay a copy and
    // the lock for each, for nothing).
    bool keepsThisOne(std::uint64_t contentHash);
    // Counts a missed slice the budget had dropped; grows it once they are
    // a large enough share.
    void noteDroppedMiss();
    void growBudget();
    // Takes the least lately used out: moved into `out`, to be let go after
    // the lock, or let go at once.
    void dropOldest(ByUse* out = nullptr);

    static constexpr std::size_t kKeys = 4;
    // A slice and its chunk up to this size are copied in while the lock is
    // held: taking the lock a second time costs more.
    static constexpr std::size_t kCopiedUnderLock = 4096;
    static constexpr std::uint64_t kFirstPlaceEvery = 32;
    // The region is this fraction larger than the budget, so that the gaps
    // between its blocks seldom push a chunk out before the budget does.
    static constexpr std::size_t kRegionSlack = 8;
    // Steps from nothing to the whole budget, and the dropped slices
    // remembered to tell the misses a larger budget would have found.
    static constexpr std::size_t kGrowthSteps = 16;
    static constexpr std::size_t kDroppedRemembered = 8192;
    // A step is taken once one slice in this many kept since the last would
    // have been found in a larger budget: a step for every such slice took
    // the budget of a tree of small files that almost never repeat (14 found in
    // a million) to the whole 8 MiB.
    static constexpr std::uint64_t kKeptPerDroppedMiss = 32;

    mutable std::mutex lock_;
    const std::size_t budget_;
    std::size_t limit_;
    std::shared_ptr<PageRegion> region_; // made with the first chunk kept
    std::unique_ptr<DroppedHashes> dropped_; // while the budget may grow
    std::size_t held_ = 0;
    std::atomic<std::uint64_t> hits_ = 0;
    std::atomic<std::uint64_t> offered_ = 0;      // slices offered to keep
    std::atomic<std::uint64_t> hitsInWindow_ = 0; // found since the window began
    std::atomic<bool> sampling_ = false;
    std::uint64_t keptWhileFull_ = 0;
    std::uint64_t keptSinceStep_ = 0;
    std::uint64_t droppedMissesSinceStep_ = 0;
    std::vector<std::vector<unsigned char>> keys_;
    ByUse byUse_; // the latest used first
    std::unordered_map<std::uint64_t, ByUse::iterator> byHash_;
};

} // namespace zarv
