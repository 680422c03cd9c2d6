#pragma once

// Makes what was written to the packs durable before a PUT is answered, with
// few syncs: every caller waits for a sync round that began after it called,
// and one round serves all callers that arrived while the rounds before ran
// (group commit). Two rounds may run at once, so that a caller that arrives
// just after a round began need not wait for it to end before its own round
// begins; a round syncs the packs of every caller not yet served, so the
// later round's end serves all before it too. With rounds not grouped, each
// caller syncs its own packs and waits for nobody.

#include "ChunkLog.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

// One sync round: puts the writes made so far to `packs` on disk. `covered`
// names what waits for the round (the keys of its PUTs and releases).
// Throws Poco::FileException when it cannot.
class PackSync {
public:
    virtual ~PackSync() = default;
    virtual void sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>& covered) = 0;
};

// fdatasync of each pack.
class DataSync : public PackSync {
public:
    void sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>& covered) override;
};

class PackSyncRounds {
public:
    PackSyncRounds(std::shared_ptr<PackSync> sync, bool grouped);

    // Returns once what was written to `packs` before the call is on disk;
    // throws Poco::FileException when the round that was to do it failed.
    void await(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs);

private:
    // A caller not yet served. It sleeps on its own state, so that a round's
    // end wakes only the callers it served, and the one caller it hands the
    // next round to, none of them taking the rounds' lock to learn its outcome.
    class Waiter {
    public:
        enum State { Waiting, Lead, Served, Failed };
        Waiter(std::string label, std::vector<std::shared_ptr<PackFile>> packs)
            : label(std::move(label)), packs(std::move(packs)) {}
        // The state is set under the rounds' lock, the waiter woken after it.
        State state() const;
        void set(State state);
        void wake();
        // Sleeps until the state is no longer Waiting; returns it.
        State awaitChange();

        const std::string label;
        const std::vector<std::shared_ptr<PackFile>> packs;

    private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        State state_ = Waiting;
    };
    using Round = std::vector<std::shared_ptr<Waiter>>;

    void run(const Round& round);
    // Runs a round for every caller not yet served, then marks those it
    // served and hands the next round to a caller it did not cover; called
    // with the lock held, returns without it.
    void lead(std::unique_lock<std::mutex>& lock);

    static constexpr int kRoundsAtOnce = 2;
    std::shared_ptr<PackSync> sync_;
    bool grouped_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting_; // callers not yet served, by ticket
    std::uint64_t requested_ = 0;                              // callers so far
    std::uint64_t started_ = 0;                                // callers covered by the rounds begun so far
    std::uint64_t handedTo_ = 0;                               // the caller woken to lead a round, until it wakes
    int running_ = 0;
};

} // namespace zarv::test
