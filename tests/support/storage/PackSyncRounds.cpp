/*
 * Callers queue under rising tickets; a round thread copies the queue, syncs the distinct packs
 * without the lock, then takes out and tells every caller up to the highest ticket it covers.
 * Comparing started_ with requested_ shows whether a ticket exists that no begun round covers.
 * await() is handOver() with a callback that wakes the calling thread. Without grouping, both run
 * the sync directly in the calling thread and touch neither queue nor lock.
 */
#include "PackSyncRounds.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <unistd.h>

namespace zarv::test {

namespace {

// Wakes a caller that waits for its round.
class Wakeup : public AfterSync {
public:
    // Shared by the waiting thread and the callback, since either may let go first: the waiter can
    // return while synced() is still unlocking.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable told;
        enum { Waiting, Durable, Failed } state = Waiting;
    };
    explicit Wakeup(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
    void synced(bool durable) override {
        std::lock_guard<std::mutex> lock(outcome_->mutex);
        outcome_->state = durable ? Outcome::Durable : Outcome::Failed;
        outcome_->told.notify_one();
    }

private:
    std::shared_ptr<Outcome> outcome_;
};

} // namespace

void DataSync::sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>&) {
    for (const PackFile* pack : packs)
        if (::fdatasync(pack->fd()) != 0)
            throw Poco::FileException("cannot sync", failedFile(pack->path()));
}

PackSyncRounds::PackSyncRounds(std::shared_ptr<PackSync> sync, bool grouped)
    : sync_(std::move(sync)), grouped_(grouped) {
    if (grouped_)
        for (int thread = 0; thread < kRoundsAtOnce; ++thread)
            threads_.emplace_back([this] { runRounds(); });
}

PackSyncRounds::~PackSyncRounds() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    // Both threads must see ending_; each leaves only once no ticket is uncovered, so callers
    // still queued get their round.
    uncovered_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void PackSyncRounds::run(const Round& round) {
    std::vector<const PackFile*> packs;
    std::vector<std::string> covered;
    for (const auto& caller : round) {
        covered.push_back(caller->label);
        for (const auto& pack : caller->packs)
            packs.push_back(pack.get());
    }
    // Sorted so that unique() finds repeats: callers with packs A, B and B cost two syncs, not
    // three.
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    sync_->sync(packs, covered);
}

void PackSyncRounds::runRounds() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        uncovered_.wait(lock, [&] { return started_ < requested_ || ending_; });
        if (started_ == requested_)
            return; // ending: what the other thread's round covers is its to serve
        // Say tickets 1 to 3 wait and one thread covers 3; ticket 4 comes and the other thread
        // covers 4, syncing for 1 to 4. If that one ends first it serves all four, and the first
        // then finds nothing up to 3.
        const std::uint64_t covers = requested_;
        started_ = covers;
        Round round; // held here: the other round may serve and drop them meanwhile
        round.reserve(waiting_.size());
        for (const auto& [ticket, caller] : waiting_)
            round.push_back(caller);
        lock.unlock();
        bool synced = true;
        try {
            run(round);
        } catch (const std::exception&) {
            synced = false;
        }
        round.clear();
        lock.lock();
        // Taking callers out under the lock gives each to exactly one thread, so its callback is
        // told once.
        for (auto served = waiting_.begin(); served != waiting_.end() && served->first <= covers;
             served = waiting_.erase(served))
            round.push_back(std::move(served->second));
        lock.unlock();
        // Told without the lock, so that a callback sending a reply does not hold up new callers.
        for (const auto& served : round)
            served->then->synced(synced);
        round.clear();
        lock.lock();
    }
}

void PackSyncRounds::handOver(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs,
                              std::unique_ptr<AfterSync> then) {
    auto caller = std::make_shared<Caller>(Caller{label, std::move(packs), std::move(then)});
    if (!grouped_) {
        bool synced = true;
        try {
            run({caller});
        } catch (const std::exception&) {
            synced = false;
        }
        caller->then->synced(synced);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ticket and entry are made under one lock; a round could otherwise count a caller it has
        // not copied.
        waiting_.emplace(++requested_, std::move(caller));
    }
    uncovered_.notify_one();
}

void PackSyncRounds::await(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs) {
    if (!grouped_) {
        // A failed sync throws from run() straight to the caller, so the null callback is never
        // reached.
        run({std::make_shared<Caller>(Caller{label, std::move(packs), nullptr})});
        return;
    }
    const auto outcome = std::make_shared<Wakeup::Outcome>();
    handOver(label, std::move(packs), std::make_unique<Wakeup>(outcome));
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->told.wait(lock, [&] { return outcome->state != Wakeup::Outcome::Waiting; });
    if (outcome->state == Wakeup::Outcome::Failed)
        throw Poco::FileException("cannot sync the packs");
}

} // namespace zarv::test
