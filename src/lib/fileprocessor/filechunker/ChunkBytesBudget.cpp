#include "fileprocessor/filechunker/ChunkBytesBudget.h"

#include <utility>

namespace zarv {

ChunkBytesBudget& ChunkBytesBudget::shared() {
    static ChunkBytesBudget budget(kSharedBytes);
    return budget;
}

ChunkBytesBudget::Lease ChunkBytesBudget::tryTake(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    if (bytes > available_)
        return {};
    available_ -= bytes;
    return Lease(this, bytes);
}

std::uint64_t ChunkBytesBudget::available() const {
    std::lock_guard<std::mutex> lock(lock_);
    return available_;
}

void ChunkBytesBudget::giveBack(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    available_ += bytes;
}

ChunkBytesBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ChunkBytesBudget::Lease& ChunkBytesBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

ChunkBytesBudget::Lease::~Lease() {
    release();
}

void ChunkBytesBudget::Lease::release() {
    if (budget_)
        budget_->giveBack(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

} // namespace zarv
