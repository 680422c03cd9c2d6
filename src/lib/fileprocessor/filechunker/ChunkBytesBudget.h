#pragma once

#include "fileprocessor/filechunker/MappedPages.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace zarv {

// The memory all chunks in memory may take together, each from its first
// compressed byte until its send is accepted. A chunk that finds no room is
// made through a staging file instead of waiting. Buffers given back are kept
// for the next chunks while they and those in use fit the most the chunks in
// flight have taken at once (since the last releaseKept): a fresh buffer of
// tens of MiB costs a page fault per page, which on virtual machines costs
// more than compressing it, and a budget held to that high-water mark keeps
// small files' jobs small. Each buffer is pages of its own (mmap): one freed
// goes back to the system at once instead of staying in an allocator's arena.
class ChunkBytesBudget {
public:
    // Room for the chunks of the senders at work and the workers' next ones
    // at the usual 1-5 MiB: 64 MiB made no backup faster and cost 10-16 MB
    // of peak; a 50 MiB slice is staged.
    static constexpr std::uint64_t kSharedBytes = 48ull * 1024 * 1024;

    explicit ChunkBytesBudget(std::uint64_t bytes) : total_(bytes) {}
    ChunkBytesBudget(const ChunkBytesBudget&) = delete;
    ChunkBytesBudget& operator=(const ChunkBytesBudget&) = delete;

    // The process's budget of kSharedBytes.
    static ChunkBytesBudget& shared();

    // The buffers kept for later chunks, by size. A lease carries its
    // buffer in a node of this map, so that taking and giving back a buffer
    // neither allocates nor frees under the budget's lock.
    using KeptBuffers = std::multimap<std::size_t, MappedPages>;

    // A buffer taken from a budget, given back when the lease goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        explicit operator bool() const { return budget_ != nullptr; }
        unsigned char* data() const { return buffer_ ? buffer_.mapped().data() : nullptr; }
        std::size_t capacity() const { return capacity_; }

    private:
        friend class ChunkBytesBudget;
        void release();

        ChunkBytesBudget* budget_ = nullptr;
        KeptBuffers::node_type buffer_;
        std::size_t capacity_ = 0;
    };

    // A buffer of at least `bytes`; an empty lease when the budget has no room.
    Lease tryTake(std::size_t bytes);
    // Bytes not in use by a lease.
    std::uint64_t available() const;
    // Bytes of the buffers leased and kept.
    std::uint64_t held() const;
    // The most bytes leased at once since the last releaseKept.
    std::uint64_t peakLeased() const;
    // Frees the buffers kept for later chunks (leases stay as they are), so
    // an agent between jobs holds none of them.
    void releaseKept();

private:
    void giveBack(KeptBuffers::node_type buffer, std::size_t capacity);

    mutable std::mutex lock_;
    const std::uint64_t total_;
    std::uint64_t leased_ = 0;
    std::uint64_t kept_ = 0;
    std::uint64_t peakLeased_ = 0;
    KeptBuffers keptBuffers_;
};

} // namespace zarv
