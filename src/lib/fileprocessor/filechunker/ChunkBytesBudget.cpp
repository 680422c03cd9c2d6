#include "fileprocessor/filechunker/ChunkBytesBudget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zarv {

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Buffers come in sizes of 4 KiB steps up to 64 KiB, 64 KiB steps up to 4
// MiB and 1 MiB steps above, so that slices of similar length share them and
// a small file's chunk takes little more than it needs.
std::size_t bufferSize(std::size_t bytes) {
    const std::size_t step = bytes <= 64 * kKiB ? 4 * kKiB : bytes <= 4 * kMiB ? 64 * kKiB : kMiB;
    return std::max((bytes + step - 1) / step * step, step);
}

} // namespace

ChunkBytesBudget& ChunkBytesBudget::shared() {
    static ChunkBytesBudget budget(kSharedBytes);
    return budget;
}

ChunkBytesBudget::Lease ChunkBytesBudget::tryTake(std::size_t bytes) {
    std::size_t capacity = bufferSize(bytes);
    Lease lease;
    std::vector<MappedPages> freed; // unmapped outside the lock
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A kept buffer up to twice the size serves as well as a fresh one.
        auto kept = keptBuffers_.lower_bound(capacity);
        if (kept != keptBuffers_.end() && kept->first <= 2 * capacity && leased_ + kept->first <= total_)
            capacity = kept->first;
        else
            kept = keptBuffers_.end();
        if (leased_ + capacity > total_)
            return lease;
        leased_ += capacity;
        peakLeased_ = std::max(peakLeased_, leased_);
        if (kept != keptBuffers_.end()) {
            lease.buffer_ = keptBuffers_.extract(kept);
            kept_ -= capacity;
        }
        // Kept and leased buffers together stay within what the chunks in
        // flight have needed at once, not the whole budget.
        while (kept_ + leased_ > peakLeased_ && !keptBuffers_.empty()) {
            auto largest = std::prev(keptBuffers_.end());
            kept_ -= largest->first;
            freed.push_back(std::move(largest->second));
            keptBuffers_.erase(largest);
        }
    }
    if (!lease.buffer_) {
        KeptBuffers made;
        const auto buffer = made.emplace(capacity, MappedPages(capacity));
        if (!buffer->second) {
            std::lock_guard<std::mutex> lock(lock_);
            leased_ -= capacity;
            return lease;
        }
        lease.buffer_ = made.extract(buffer);
    }
    lease.budget_ = this;
    lease.capacity_ = capacity;
    return lease;
}

std::uint64_t ChunkBytesBudget::available() const {
    std::lock_guard<std::mutex> lock(lock_);
    return total_ - leased_;
}

std::uint64_t ChunkBytesBudget::held() const {
    std::lock_guard<std::mutex> lock(lock_);
    return leased_ + kept_;
}

std::uint64_t ChunkBytesBudget::peakLeased() const {
    std::lock_guard<std::mutex> lock(lock_);
    return peakLeased_;
}

void ChunkBytesBudget::releaseKept() {
    KeptBuffers freed; // unmapped outside the lock
    {
        std::lock_guard<std::mutex> lock(lock_);
        freed.swap(keptBuffers_);
        kept_ = 0;
        peakLeased_ = leased_;
    }
}

void ChunkBytesBudget::giveBack(KeptBuffers::node_type buffer, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(lock_);
    leased_ -= capacity;
    kept_ += capacity;
    keptBuffers_.insert(std::move(buffer));
}


ChunkBytesBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ChunkBytesBudget::Lease& ChunkBytesBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ChunkBytesBudget::Lease::~Lease() {
    release();
}

void ChunkBytesBudget::Lease::release() {
    if (budget_)
        budget_->giveBack(std::move(buffer_), capacity_);
    budget_ = nullptr;
    buffer_ = KeptBuffers::node_type();
    capacity_ = 0;
}

} // namespace zarv
