#pragma once

// The bytes entries a start found in the packs, checked after the start
// rather than before it listens: a thread reads them in the packs' order,
// and one that a request needs before that is checked at once. An entry cut
// short (by a kill or a power loss before its PUT was answered) is never
// served.

#include "ChunkLog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zarv::test {

class BodyChecks {
public:
    // `cutShort` is told, on the checking thread, every entry found cut short
    // once all were checked (before awaitAll returns).
    BodyChecks(Packs packs, std::vector<EntrySpot> bodies,
               std::function<void(const std::vector<EntrySpot>& cutShort)> cutShort);
    ~BodyChecks();
    BodyChecks(const BodyChecks&) = delete;
    BodyChecks& operator=(const BodyChecks&) = delete;

    // Whether the bytes entry whose body lies at `body` is whole, checked now
    // when it was not yet; true for one not found at the start.
    bool whole(const EntrySpot& body);
    // Waits until every entry was checked.
    void awaitAll();

private:
    enum : std::uint8_t { kUnchecked, kWhole, kCutShort };
    void run();
    // With the lock held, shared or not.
    std::uint8_t check(std::size_t index, std::vector<char>& block);

    Packs packs_;
    std::shared_mutex mutex_;
    std::vector<EntrySpot> bodies_; // in the packs' order; freed once all were checked
    std::vector<std::atomic<std::uint8_t>> states_;
    std::vector<EntrySpot> cutShort_; // once all were checked
    std::atomic<bool> ending_{false};
    std::atomic<bool> done_{false};
    std::function<void(const std::vector<EntrySpot>&)> told_;
    std::thread thread_;
};

} // namespace zarv::test
