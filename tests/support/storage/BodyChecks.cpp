/*
 * Checks a sorted list of entries on one background thread, with a result slot per entry that
 * whole() can also fill when an entry is needed sooner. Once all are checked, the thread reports
 * the short ones, keeps just those and frees the large lists. Lookups and checks share the lock;
 * the switch to the short list takes it alone.
 */
#include "BodyChecks.h"

#include <algorithm>
#include <mutex>
#include <tuple>

namespace zarv::test {

namespace {

bool earlier(const EntrySpot& a, const EntrySpot& b) {
    return std::tie(a.pack, a.offset) < std::tie(b.pack, b.offset);
}

constexpr std::size_t kBlock = 256 * 1024;

} // namespace

BodyChecks::BodyChecks(Packs packs, std::vector<EntrySpot> bodies,
                       std::function<void(const std::vector<EntrySpot>& cutShort)> cutShort)
    : packs_(std::move(packs)), bodies_(std::move(bodies)), states_(bodies_.size()), told_(std::move(cutShort)) {
    // Must precede the thread, since states_ is matched to bodies_ by index.
    std::sort(bodies_.begin(), bodies_.end(), earlier);
    if (bodies_.empty())
        done_ = true;
    else
        thread_ = std::thread([this] { run(); });
}

BodyChecks::~BodyChecks() {
    ending_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::uint8_t BodyChecks::check(std::size_t index, std::vector<char>& block) {
    std::uint8_t state = states_[index].load();
    if (state != kUnchecked)
        return state;
    const EntrySpot& body = bodies_[index];
    const auto pack = packs_.find(body.pack);
    // An entry whose pack is missing counts as cut short. Two threads may check one entry at the
    // same time, which costs a second read.
    state = pack != packs_.end() && bytesEntryHolds(*pack->second, body, block) ? kWhole : kCutShort;
    states_[index] = state;
    return state;
}

bool BodyChecks::whole(const EntrySpot& body) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (done_) {
        return std::none_of(cutShort_.begin(), cutShort_.end(), [&](const EntrySpot& cut) {
            return cut.pack == body.pack && cut.offset == body.offset;
        });
    }
    const auto found = std::lower_bound(bodies_.begin(), bodies_.end(), body, earlier);
    // Not among the entries found at the start, so there is nothing to check.
    if (found == bodies_.end() || found->pack != body.pack || found->offset != body.offset)
        return true;
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(body.size, kBlock)) + 1);
    return check(static_cast<std::size_t>(found - bodies_.begin()), block) == kWhole;
}

void BodyChecks::run() {
    std::vector<char> block(kBlock);
    std::vector<EntrySpot> cutShort;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (std::size_t i = 0; i < bodies_.size() && !ending_; ++i)
            check(i, block);
        if (ending_)
            return;
        for (std::size_t i = 0; i < bodies_.size(); ++i)
            if (states_[i] == kCutShort)
                cutShort.push_back(bodies_[i]);
    }
    // Called without the lock, so whole() keeps answering from states_ meanwhile.
    told_(cutShort);
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        cutShort_ = std::move(cutShort);
        bodies_ = {};
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<std::atomic<std::uint8_t>>().swap(states_);
        done_ = true;
    }
    done_.notify_all();
}

void BodyChecks::awaitAll() {
    done_.wait(false);
}

} // namespace zarv::test
