#include "fileprocessor/filechunker/RecentChunks.h"

#include <isa-l/crc64.h>

#include <algorithm>
#include <cstring>

namespace zarv {

RecentChunk::RecentChunk(std::size_t keyIndex, const unsigned char* plain, std::size_t plainSize,
                         std::string plainDigestHex, std::string idHex, const unsigned char* stored,
                         std::size_t storedSize, std::shared_ptr<PageRegion> region, unsigned char* block)
    : keyIndex_(keyIndex), plainDigestHex_(std::move(plainDigestHex)), idHex_(std::move(idHex)),
      plainSize_(plainSize), storedSize_(storedSize), region_(std::move(region)), bytes_(block) {
    std::memcpy(bytes_, plain, plainSize);
    std::memcpy(bytes_ + plainSize, stored, storedSize);
}

RecentChunk::~RecentChunk() {
    region_->free(bytes_, plainSize_ + storedSize_);
}

std::size_t RecentChunk::footprint() const {
    return plainSize_ + storedSize_ + RecentChunks::kEntryOverhead;
}

bool RecentChunk::isOf(std::size_t keyIndex, const unsigned char* plain, std::size_t size) const {
    return keyIndex == keyIndex_ && size == plainSize_ && std::memcmp(plain, bytes_, size) == 0;
}

RecentChunks::RecentChunks(std::size_t budget, std::size_t startingBudget)
    : budget_(budget), limit_(std::min(budget, startingBudget)) {}

std::shared_ptr<const RecentChunk> RecentChunks::find(const std::vector<unsigned char>& key,
                                                      const unsigned char* plain, std::size_t size) {
    if (size > kLargestSlice)
        return {};
    Entry found;
    std::size_t index = 0;
    // Digested before the lock: the workers look slices up all the time.
    const std::uint64_t digest = contentHash(plain, size);
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!keyIndex(key, false, index))
            return {};
        const std::uint64_t hash = lookupHash(index, digest);
        const auto at = byHash_.find(hash);
        if (at == byHash_.end()) {
            if (dropped_ && dropped_->contains(hash))
                noteDroppedMiss();
            return {};
        }
        byUse_.splice(byUse_.begin(), byUse_, at->second);
        found = at->second->second;
    }
    // Compared outside the lock: the entry does not change, and stays alive while held.
    if (!found->isOf(index, plain, size))
        return {};
    ++hits_;
    ++hitsInWindow_;
    return found;
}

void RecentChunks::keep(const std::vector<unsigned char>& key, const unsigned char* plain, std::size_t size,
                        const std::string& plainDigestHex, const std::string& idHex, const unsigned char* stored,
                        std::size_t storedSize) {
    // A chunk of more than a small part of the budget would push out many others.
    if (size > kLargestSlice || (size + storedSize + kEntryOverhead) * 8 > budget_)
        return;
    const std::uint64_t digest = contentHash(plain, size);
    if (!keepsThisOne(digest))
        return;
    // Dropped for the budget, let go after the lock: a chunk's end gives its
    // block back to the region. Their nodes are moved here, not made anew.
    ByUse dropped;
    std::unique_lock<std::mutex> lock(lock_);
    std::size_t index = 0;
    if (!keyIndex(key, true, index))
        return;
    if (!region_)
        region_ = std::make_shared<PageRegion>(regionBytesFor(budget_), regionBytesFor(limit_));
    // Room in the region: the least lately used go first, at once, as their
    // blocks are what is wanted.
    unsigned char* block = nullptr;
    while (!(block = region_->allocate(size + storedSize))) {
        if (byUse_.empty())
            return; // what is left is held by sends under way
        dropOldest();
    }
    const auto make = [&](std::shared_ptr<PageRegion> region) {
        return std::make_shared<const RecentChunk>(index, plain, size, plainDigestHex, idHex, stored, storedSize,
                                                   std::move(region), block);
    };
    Entry entry;
    if (size + storedSize <= kCopiedUnderLock) {
        entry = make(region_);
    } else {
        // Copied outside the lock: the block is this call's alone.
        std::shared_ptr<PageRegion> region = region_;
        lock.unlock();
        entry = make(std::move(region));
        lock.lock();
    }
    const std::uint64_t hash = lookupHash(index, digest);
    // The same bytes made on two workers at once, or other bytes of the same hash: the newer stays.
    if (const auto at = byHash_.find(hash); at != byHash_.end()) {
        held_ -= at->second->second->footprint();
        dropped.splice(dropped.end(), byUse_, at->second);
        byHash_.erase(at);
    }
    // Once full, a new chunk goes in last, and only one in kFirstPlaceEvery
    // first: a job going through more than the budget between two copies of
    // the same files (checkouts larger than the budget) still finds a part of
    // them, where putting each first would drop every one before its copy came.
    const std::size_t footprint = entry->footprint();
    const bool full = held_ + footprint > limit_;
    while (!byUse_.empty() && held_ + footprint > limit_)
        dropOldest(&dropped);
    held_ += footprint;
    ++keptSinceStep_;
    const auto at = !full || ++keptWhileFull_ % kFirstPlaceEvery == 0 ? byUse_.begin() : byUse_.end();
    byHash_.emplace(hash, byUse_.emplace(at, hash, std::move(entry)));
}

bool RecentChunks::keepsThisOne(std::uint64_t contentHash) {
    // Sampled by content, so that every copy of a slice kept finds it.
    const bool kept = !sampling_ || (contentHash >> 32) % kSampledEvery == 0;
    if (++offered_ % kWindowOffered == 0)
        sampling_ = hitsInWindow_.exchange(0) * kScarceHitsPer < kWindowOffered;
    return kept;
}

std::size_t RecentChunks::heldBytes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return held_;
}

std::size_t RecentChunks::budgetInForce() const {
    std::lock_guard<std::mutex> lock(lock_);
    return limit_;
}

std::size_t RecentChunks::entries() const {
    std::lock_guard<std::mutex> lock(lock_);
    return byUse_.size();
}

std::uint64_t RecentChunks::hits() const {
    return hits_;
}

bool RecentChunks::keyIndex(const std::vector<unsigned char>& key, bool add, std::size_t& index) {
    const auto at = std::find(keys_.begin(), keys_.end(), key);
    if (at != keys_.end()) {
        index = static_cast<std::size_t>(at - keys_.begin());
        return true;
    }
    if (!add || keys_.size() == kKeys)
        return false;
    index = keys_.size();
    keys_.push_back(key);
    return true;
}

std::uint64_t RecentChunks::contentHash(const unsigned char* plain, std::size_t size) {
    return crc64_ecma_refl(0, plain, size) ^ (static_cast<std::uint64_t>(size) << 8);
}

std::uint64_t RecentChunks::lookupHash(std::size_t keyIndex, std::uint64_t contentHash) {
    return contentHash ^ keyIndex;
}

void RecentChunks::noteDroppedMiss() {
    if (++droppedMissesSinceStep_ * kKeptPerDroppedMiss < keptSinceStep_)
        return;
    droppedMissesSinceStep_ = 0;
    keptSinceStep_ = 0;
    growBudget();
}

void RecentChunks::growBudget() {
    limit_ = std::min(budget_, limit_ + std::max<std::size_t>(1, budget_ / kGrowthSteps));
    if (region_)
        region_->extend(regionBytesFor(limit_));
    if (limit_ == budget_)
        dropped_.reset();
}

void RecentChunks::dropOldest(ByUse* out) {
    const auto oldest = std::prev(byUse_.end());
    const std::uint64_t hash = oldest->first;
    if (limit_ < budget_) {
        if (!dropped_)
            dropped_ = std::make_unique<DroppedHashes>(kDroppedRemembered);
        dropped_->add(hash);
    }
    held_ -= oldest->second->footprint();
    byHash_.erase(hash);
    if (out)
        out->splice(out->end(), byUse_, oldest);
    else
        byUse_.erase(oldest);
}

} // namespace zarv
