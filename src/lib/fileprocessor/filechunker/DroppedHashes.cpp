#include "fileprocessor/filechunker/DroppedHashes.h"

#include <bit>

namespace zarv {

DroppedHashes::DroppedHashes(std::size_t capacity)
    : ring_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity)), slots_(2 * ring_.size()) {}

std::size_t DroppedHashes::home(std::uint64_t hash) const {
    // The hashes are CRCs: mixed again so that near values spread.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
}

void DroppedHashes::add(std::uint64_t hash) {
    if (added_ == ring_.size())
        forget(ring_[next_]);
    else
        ++added_;
    ring_[next_] = hash;
    next_ = (next_ + 1) & (ring_.size() - 1);
    // Half the slots at most are taken: a free one is always found.
    for (std::size_t at = home(hash);; at = (at + 1) & (slots_.size() - 1)) {
        Slot& slot = slots_[at];
        if (slot.count == 0 || slot.hash == hash) {
            slot.hash = hash;
            ++slot.count;
            return;
        }
    }
}

bool DroppedHashes::contains(std::uint64_t hash) const {
    for (std::size_t at = home(hash);; at = (at + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[at];
        if (slot.count == 0)
            return false;
        if (slot.hash == hash)
            return true;
    }
}

void DroppedHashes::forget(std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(hash);
    while (slots_[at].hash != hash || slots_[at].count == 0)
        at = (at + 1) & mask;
    if (--slots_[at].count > 0)
        return;
    // Later slots of the same run move back into the gap, so that no search
    // stops at it before reaching them.
    for (std::size_t next = (at + 1) & mask; slots_[next].count != 0; next = (next + 1) & mask) {
        const std::size_t wanted = home(slots_[next].hash);
        // Movable when its home is not within (at, next], cyclically.
        const bool between = at <= next ? (wanted > at && wanted <= next) : (wanted > at || wanted <= next);
        if (!between) {
            slots_[at] = slots_[next];
            slots_[next] = Slot{};
            at = next;
        }
    }
}

} // namespace zarv
