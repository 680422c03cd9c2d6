#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarv {

// The last `capacity` hashes added, oldest forgotten first, asked whether a
// hash is among them: what a cache dropped lately, to tell a miss a larger
// cache would have found. Fixed memory: a ring of the hashes and an open
// table of twice as many slots. Not locked.
class DroppedHashes {
public:
    // `capacity` is rounded up to a power of two.
    explicit DroppedHashes(std::size_t capacity);

    void add(std::uint64_t hash);
    bool contains(std::uint64_t hash) const;

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t count = 0; // times it is in the ring; 0: the slot is free
    };

    std::size_t home(std::uint64_t hash) const;
    void forget(std::uint64_t hash);

    std::vector<std::uint64_t> ring_;
    std::size_t next_ = 0;
    std::size_t added_ = 0;
    std::vector<Slot> slots_;
};

} // namespace zarv
