#pragma once

#include <Poco/Data/Session.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zarv {

// A backup job's catalog writes, committed in groups on the job's one
// connection. Writes are gathered in memory and run together in one short
// write transaction (each in a savepoint of its own, so one that fails takes
// nothing else with it): when a caller needs its writes committed (the rows a
// chunk is about to be sent under), when a group is full, or when its oldest
// write is due. Callers on several threads may add and commit at once: a
// caller that needs a commit while another one runs waits for it, and the
// next commit takes everything added meanwhile.
class JobCatalogWriter {
public:
    // One write; false undoes it (its savepoint is rolled back).
    using Write = std::function<bool(Poco::Data::Session&)>;
    // Told after the commit of the group that held its write whether the
    // write took effect; runs on the committing thread and must not commit.
    using Committed = std::function<void(bool written)>;

    static constexpr std::size_t kGroupWrites = 256;
    static constexpr std::chrono::milliseconds kGroupAge{500};
    // How long a caller that needs a commit waits for the others' records.
    static constexpr std::chrono::microseconds kGatherWindow{2000};

    explicit JobCatalogWriter(Poco::Data::Session session);
    ~JobCatalogWriter();
    JobCatalogWriter(const JobCatalogWriter&) = delete;
    JobCatalogWriter& operator=(const JobCatalogWriter&) = delete;

    // Joins the group being gathered; commits it when it is full or due.
    void add(Write write, Committed committed = {});
    // Adds the write and returns once it is committed: whether it took effect.
    bool addAndCommit(Write write);
    // Commits everything added so far. False when the commit itself failed.
    bool commit();
    // Callers that may need commits at once (the job's workers): a commit
    // waits for the others' records only while some of them are at work.
    void setCommitters(std::size_t committers);
    // Commits when the oldest write waiting is older than the group age.
    void commitIfDue();

    // Reads on the job's connection, between groups: its page cache stays
    // valid, where another connection would drop it at each group's commit.
    // What `reading` returns.
    template <class Reading>
    auto read(Reading reading) {
        std::lock_guard<std::mutex> committing(commitLock_);
        return reading(session_);
    }

    // Groups committed so far.
    std::uint64_t commits() const;

private:
    struct Entry;
    struct Gathered {
        std::uint64_t number; // the entry's
        bool groupFull;
    };
    // Appends one entry to the group being gathered.
    Gathered gather(Write write, Committed committed);
    // Commits up to and including entry `upTo` (everything gathered when nothing is given).
    // `gather`: wait (briefly) for other committers' records first.
    bool commitThrough(std::uint64_t upTo, bool gather);
    bool runGroup(std::deque<std::shared_ptr<Entry>>& group);

    Poco::Data::Session session_;
    // Guards the gathered writes and counters; never held while a group runs.
    mutable std::mutex gatherLock_;
    std::deque<std::shared_ptr<Entry>> gathered_;
    std::uint64_t added_ = 0;
    std::uint64_t committedThrough_ = 0;
    std::uint64_t commits_ = 0;
    std::size_t committers_ = 1;
    std::size_t waiting_ = 0;
    std::condition_variable moreWaiting_;
    std::chrono::steady_clock::time_point oldest_;
    // Held while a group runs: one at a time on the connection.
    std::mutex commitLock_;
};

} // namespace zarv
