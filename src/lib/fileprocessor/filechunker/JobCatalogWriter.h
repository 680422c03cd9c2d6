#pragma once

#include <Poco/Data/Session.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zarv {

// A backup job's catalog writes, committed in groups on the job's one
// connection. Writes are gathered in memory and run together in one short
// write transaction; when one of them fails, the group is rolled back and
// run again with each write in a savepoint of its own, so one that fails
// takes nothing else with it (a write may so run twice: it sets what it
// reports anew each time). Two groups are gathered: the rows a chunk is about to
// be sent under, committed as soon as a caller needs them (`addBeforeSend`,
// `addAndCommit`), and everything else (`add`), committed when its group is
// full or its oldest write is due, so that those commits are few and large
// and the ones the uploads wait for stay small. Callers on several threads may
// add and commit at once: a caller that needs a commit while another one runs
// waits for it, and the next commit takes everything added meanwhile.
class JobCatalogWriter {
public:
    // One write; false undoes it.
    using Write = std::function<bool(Poco::Data::Session&)>;
    // Told after the commit of the group that held its write whether the
    // write took effect (false also when the group's COMMIT failed and so
    // rolled it back); runs on the committing thread before any later group
    // runs, and must neither add nor commit. What a write set in memory counts
    // only once this said true: a rolled-back group's row ids are given anew.
    using Committed = std::function<void(bool written)>;
    // Decides by its number (from 1 for each writer) whether a group's COMMIT
    // fails, rolled back with an error as a full disk would have it.
    using CommitFailure = std::function<bool(std::uint64_t commit)>;

    static constexpr std::size_t kGroupWrites = 256;
    static constexpr std::chrono::milliseconds kGroupAge{500};

    explicit JobCatalogWriter(Poco::Data::Session session);
    ~JobCatalogWriter();
    JobCatalogWriter(const JobCatalogWriter&) = delete;
    JobCatalogWriter& operator=(const JobCatalogWriter&) = delete;

    // Joins the group committed when it is full or due (or by `commit`).
    void add(Write write, Committed committed = {});
    // Joins the group committed by the next `addAndCommit` (or `commit`): rows
    // a send will need.
    void addBeforeSend(Write write, Committed committed = {});
    // Adds the write to the rows a send needs and returns once they are
    // committed: whether it took effect.
    bool addAndCommit(Write write, Committed committed = {});
    // Commits everything added so far. False when the commit itself failed.
    bool commit();
    // Commits the writes of `add` when the oldest is older than the group age.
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

    // Tests only: the COMMITs of writers made from now on fail where `fails`
    // says so; empty for none.
    static void failCommitsForTesting(CommitFailure fails);

private:
    struct Entry;
    using Group = std::deque<std::shared_ptr<Entry>>;
    // Appends one entry to the rows a send needs; its number.
    std::uint64_t gatherBeforeSend(Write write, Committed committed);
    // Commits the rows a send needs up to and including entry `upTo`.
    bool commitBeforeSendThrough(std::uint64_t upTo);
    // Commits what is gathered, under the commit lock: the rows sends need,
    // and the other writes too when `everything`.
    bool runGathered(bool everything);
    bool runGroup(Group& group);

    Poco::Data::Session session_;
    struct CommitHook;
    std::unique_ptr<CommitHook> commitHook_;
    // Guards the gathered writes and counters; never held while a group runs.
    mutable std::mutex gatherLock_;
    Group beforeSend_;
    Group later_;
    std::uint64_t addedBeforeSend_ = 0;
    std::uint64_t committedBeforeSend_ = 0;
    std::uint64_t commits_ = 0;
    std::chrono::steady_clock::time_point oldestLater_;
    // Held while a group runs: one at a time on the connection.
    std::mutex commitLock_;
};

} // namespace zarv
