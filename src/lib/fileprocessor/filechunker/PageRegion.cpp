/*
 * Keeps the free blocks of one mapping in two indexes, by offset to join neighbours and by length
 * to find the smallest fit, which addFree and removeFree change together. Blocks handed out are
 * recorded nowhere, so free relies on the caller's byte count. allocate, free and extend take the
 * lock; the helpers expect it held.
 */
#include "fileprocessor/filechunker/PageRegion.h"

#include <algorithm>

namespace zarv {

PageRegion::PageRegion(std::size_t bytes, std::size_t usable) {
    // Rounded down: 100 bytes give one grain of 64, and fewer than 64 leave the region empty.
    const std::size_t length = bytes / kGrain * kGrain;
    if (length == 0)
        return;
    pages_ = MappedPages(length, MappedPages::Backing::AsTouched);
    if (pages_)
        extend(usable == 0 ? length : usable);
}

std::size_t PageRegion::rounded(std::size_t bytes) {
    return bytes == 0 ? kGrain : (bytes + kGrain - 1) / kGrain * kGrain;
}

unsigned char* PageRegion::allocate(std::size_t bytes) {
    const std::size_t length = rounded(bytes);
    std::lock_guard<std::mutex> lock(lock_);
    // Offset 0 sorts before any other of the same length, so this finds the shortest block that
    // fits, at its lowest offset.
    const auto fitting = freeByLength_.lower_bound({length, 0});
    if (fitting == freeByLength_.end())
        return nullptr;
    const auto [blockLength, offset] = *fitting;
    removeFree(freeByOffset_.find(offset));
    if (blockLength > length)
        addFree(offset + length, blockLength - length);
    return pages_.data() + offset;
}

void PageRegion::free(unsigned char* block, std::size_t bytes) {
    if (!block)
        return;
    std::lock_guard<std::mutex> lock(lock_);
    freeLocked(static_cast<std::size_t>(block - pages_.data()), rounded(bytes));
}

void PageRegion::extend(std::size_t usable) {
    std::lock_guard<std::mutex> lock(lock_);
    const std::size_t end = std::min(pages_.size(), usable / kGrain * kGrain);
    if (end <= usable_)
        return;
    // The newly usable stretch goes in as if freed, so it joins a free block ending at the old
    // limit.
    freeLocked(usable_, end - usable_);
    usable_ = end;
}

std::size_t PageRegion::usable() const {
    std::lock_guard<std::mutex> lock(lock_);
    return usable_;
}

void PageRegion::freeLocked(std::size_t offset, std::size_t length) {
    // Joined with the free blocks on either side.
    auto after = freeByOffset_.lower_bound(offset);
    if (after != freeByOffset_.begin()) {
        const auto before = std::prev(after);
        if (before->first + before->second == offset) {
            offset = before->first;
            length += before->second;
            // Erasing from a map leaves its other iterators valid, so `after` still holds below.
            removeFree(before);
        }
    }
    if (after != freeByOffset_.end() && offset + length == after->first) {
        length += after->second;
        removeFree(after);
    }
    addFree(offset, length);
}

std::size_t PageRegion::freeBytes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return free_;
}

void PageRegion::addFree(std::size_t offset, std::size_t length) {
    freeByOffset_.emplace(offset, length);
    freeByLength_.emplace(length, offset);
    free_ += length;
}

void PageRegion::removeFree(std::map<std::size_t, std::size_t>::iterator at) {
    freeByLength_.erase({at->second, at->first});
    free_ -= at->second;
    // Erased last, as the lines above read the block's offset and length through `at`.
    freeByOffset_.erase(at);
}

} // namespace zarv
