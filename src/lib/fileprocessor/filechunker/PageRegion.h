#pragma once

#include "fileprocessor/filechunker/MappedPages.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace zarv {

// A fixed stretch of pages of its own that hands out blocks of it (the
// smallest free one that fits, neighbours joined again when freed). What is
// kept in it for a while among the process's short-lived allocations cannot
// scatter the allocator's arenas: however its blocks come and go, it never
// takes more than its size. Pages are taken from the system as they are
// first written. Any thread.
class PageRegion {
public:
    // Blocks are handed out in multiples of this (and aligned to it).
    static constexpr std::size_t kGrain = 64;

    // Reserves `bytes` of pages, of which the first `usable` are handed out
    // (all when 0); an empty region when the system refuses them.
    explicit PageRegion(std::size_t bytes, std::size_t usable = 0);
    PageRegion(const PageRegion&) = delete;
    PageRegion& operator=(const PageRegion&) = delete;

    // A block of at least that many bytes, or null when no free block fits.
    unsigned char* allocate(std::size_t bytes);
    // Gives back a block allocate() gave for that many bytes.
    void free(unsigned char* block, std::size_t bytes);
    // Hands out the first `usable` bytes of the reserve from now on (never
    // fewer than before). A block that finds no gap wide enough is cut from
    // the free end, which over time would reach every page reserved:
    // bounding what is handed out bounds the pages ever written.
    void extend(std::size_t usable);

    std::size_t size() const { return pages_.size(); }
    std::size_t usable() const;
    std::size_t freeBytes() const;

private:
    static std::size_t rounded(std::size_t bytes);
    void addFree(std::size_t offset, std::size_t length);
    void freeLocked(std::size_t offset, std::size_t length);
    void removeFree(std::map<std::size_t, std::size_t>::iterator at);

    MappedPages pages_;
    mutable std::mutex lock_;
    std::size_t usable_ = 0;
    std::size_t free_ = 0;
    std::map<std::size_t, std::size_t> freeByOffset_;           // offset -> length
    std::set<std::pair<std::size_t, std::size_t>> freeByLength_; // (length, offset)
};

} // namespace zarv
