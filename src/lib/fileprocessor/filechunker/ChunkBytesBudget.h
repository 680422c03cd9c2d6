#pragma once

#include <cstdint>
#include <mutex>

namespace zarv {

// The bytes all chunks in memory may take together, each from its first
// compressed byte until its send is accepted. A chunk that finds no room is
// made through a staging file instead of waiting.
class ChunkBytesBudget {
public:
    static constexpr std::uint64_t kSharedBytes = 64ull * 1024 * 1024;

    explicit ChunkBytesBudget(std::uint64_t bytes) : available_(bytes) {}
    ChunkBytesBudget(const ChunkBytesBudget&) = delete;
    ChunkBytesBudget& operator=(const ChunkBytesBudget&) = delete;

    // The process's budget of kSharedBytes.
    static ChunkBytesBudget& shared();

    // Bytes taken from a budget, given back when it goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        explicit operator bool() const { return budget_ != nullptr; }

    private:
        friend class ChunkBytesBudget;
        Lease(ChunkBytesBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        void release();

        ChunkBytesBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // An empty lease when fewer than `bytes` are left.
    Lease tryTake(std::uint64_t bytes);
    std::uint64_t available() const;

private:
    void giveBack(std::uint64_t bytes);

    mutable std::mutex lock_;
    std::uint64_t available_;
};

} // namespace zarv
