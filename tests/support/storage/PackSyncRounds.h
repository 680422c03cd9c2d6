#pragma once

// Makes what was written to the packs durable before a PUT is answered, with
// few syncs: every caller is served by a sync round that began after it
// called, and one round serves all callers that arrived while the rounds
// before ran (group commit). The rounds run on threads of their own, two at
// once, so that a caller that arrives just after a round began need not wait
// for it to end before its own round begins; a round syncs the packs of every
// caller not yet served, so the later round's end serves all before it too.
// A caller need not wait at all: it may leave what is to follow the sync
// (sending its reply) to the thread that ran the round, and go on at once.
// With rounds not grouped, each caller syncs its own packs in its own thread
// and waits for nobody.

#include "ChunkLog.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// What follows the sync of a caller that did not wait for it.
class AfterSync {
public:
    virtual ~AfterSync() = default;
    // Called once, by the thread that ran the round covering the caller (the
    // caller's own when rounds are not grouped); `durable` is false when the
    // round failed.
    virtual void synced(bool durable) = 0;
};

class PackSyncRounds {
public:
    PackSyncRounds(std::shared_ptr<PackSync> sync, bool grouped);
    ~PackSyncRounds();
    PackSyncRounds(const PackSyncRounds&) = delete;
    PackSyncRounds& operator=(const PackSyncRounds&) = delete;

    // Returns once what was written to `packs` before the call is on disk;
    // throws Poco::FileException when the round that was to do it failed.
    void await(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs);
    // Returns at once when grouped; `then` is told once what was written to
    // `packs` before the call is on disk, or that the round failed.
    void handOver(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs,
                  std::unique_ptr<AfterSync> then);

private:
    struct Caller {
        std::string label;
        std::vector<std::shared_ptr<PackFile>> packs;
        std::unique_ptr<AfterSync> then;
    };
    using Round = std::vector<std::shared_ptr<Caller>>;

    void run(const Round& round);
    // A round thread: runs a round whenever callers wait that no round
    // running covers, until the rounds end and none waits.
    void runRounds();

    static constexpr int kRoundsAtOnce = 2;
    std::shared_ptr<PackSync> sync_;
    bool grouped_;
    std::mutex mutex_;
    std::condition_variable uncovered_;                    // a caller came that no round covers
    std::map<std::uint64_t, std::shared_ptr<Caller>> waiting_; // callers not yet served, by ticket
    std::uint64_t requested_ = 0;                          // callers so far
    std::uint64_t started_ = 0;                            // callers covered by the rounds begun so far
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zarv::test
