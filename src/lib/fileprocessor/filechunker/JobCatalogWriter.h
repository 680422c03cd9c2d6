#pragma once

#include "fileprocessor/filechunker/DisposalThread.h"

#include <Poco/Data/Session.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zarv {

// A backup job's catalog writes, committed in batches by one committer thread
// that owns the job's write connection. Callers only queue writes (a short
// lock on the queue, never the connection's); the committer takes what is
// queued as one batch and runs it in one IMMEDIATE transaction. When one write
// fails, the batch is rolled back and run again with each write in a savepoint
// of its own, so one that fails takes nothing else with it (a write may so run
// twice: it sets what it reports anew each time).
//
// A write a caller waits for (`addAndCommit`, `commit`) starts a batch at
// once, with everything queued meanwhile; other writes (`add`,
// `addBeforeSend`) wait for such a batch, for `kBatchInterval` or for
// `kBatchWrites` of them, so that commits stay few and large (a version's rows
// then go with its first chunk's). Batches hold at most `kBatchWrites` writes,
// in the order they were added.
//
// At most `kWaitingBatches` batches of writes wait: a caller that would add
// to more waits for the committer to take one, so a job's progress runs a
// bounded number of writes ahead of the catalog and its queued writes hold
// bounded memory. A caller on the committer's own thread (a `Committed`)
// never waits.
//
// Reads (`read`) go through read-only connections of the same catalog, never
// the writer's: under WAL a reader never waits for the writer. They see what
// is committed.
class JobCatalogWriter {
public:
    // One write; false undoes it.
    using Write = std::function<bool(Poco::Data::Session&)>;
    // Told after the commit of the batch that held its write whether the
    // write took effect (false also when the batch's COMMIT failed and so
    // rolled it back); runs on the committer's thread before any later batch
    // runs. It must stay short: no network request, no add or commit. What a
    // write set in memory counts only once this said true: a rolled-back
    // batch's row ids are given anew.
    using Committed = std::function<void(bool written)>;
    // Decides by its number (from 1 for each writer) whether a batch's COMMIT
    // fails, rolled back with an error as a full disk would have it.
    using CommitFailure = std::function<bool(std::uint64_t commit)>;
    // Whose wait a WaitObserver is told of: a caller's in `addAndCommit`, or
    // rows queued by `addBeforeSend` (with a `Committed`) until their commit
    // returned, which no caller waits for.
    enum class Waiter { Caller, Rows };
    // Told how long each wait lasted.
    using WaitObserver = std::function<void(Waiter waiter, std::chrono::steady_clock::duration waited)>;
    // Opens another connection of the catalog, for reads.
    using SessionSource = std::function<Poco::Data::Session()>;
    // Rows the writes of a batch add up, written once at the batch's end
    // (before its COMMIT, in its transaction).
    class BatchEnd {
    public:
        virtual ~BatchEnd() = default;
        virtual void write(Poco::Data::Session& session) = 0;
    };

    // About 64 files' worth of writes.
    static constexpr std::size_t kBatchWrites = 256;
    static constexpr std::chrono::milliseconds kBatchInterval{2};
    static constexpr std::size_t kWaitingBatches = 4;

    // Reads go through connections from `readers`; by default new ones of the
    // writer's connector and address (with no key: a keyed catalog needs a
    // source).
    explicit JobCatalogWriter(Poco::Data::Session session, SessionSource readers = {});
    // Commits what is queued, then ends the committer.
    ~JobCatalogWriter();
    JobCatalogWriter(const JobCatalogWriter&) = delete;
    JobCatalogWriter& operator=(const JobCatalogWriter&) = delete;

    // Queues a write no send waits for.
    void add(Write write, Committed committed = {});
    // Queues rows a send will need: committed within one batch interval (and
    // one commit), or with the next batch a caller waits for.
    void addBeforeSend(Write write, Committed committed = {});
    // Queues rows a send needs and returns once their batch is committed:
    // whether the write took effect.
    bool addAndCommit(Write write, Committed committed = {});
    // Returns once everything queued so far is committed, and what its
    // writes and reports held is freed. False when the COMMIT of a batch
    // holding a write queued since the last call failed.
    bool commit();
    // Starts a batch of the queued writes when the oldest is due (the
    // committer does so by itself as well).
    void commitIfDue();

    // Reads on a read-only connection of the catalog, one at a time on it:
    // what `reading` returns.
    template <class Reading> auto read(Reading reading) {
        const Reader reader(*this);
        return reading(reader.session());
    }

    // Inside a write: the running batch's end work of `key`, made by `make`
    // the first time; null outside a batch. Each run of a batch starts
    // without any, so what a write added to one counts only with that run.
    template <class Work, class Make> static Work* batchEnd(const void* key, Make make) {
        return static_cast<Work*>(batchEndOf(key, [&]() -> std::unique_ptr<BatchEnd> { return make(); }));
    }

    // Batches committed (or failed) so far.
    std::uint64_t commits() const;

    // What the committer has done so far: its batches (and of them those
    // started at once for a caller that waits), the pages its connection
    // wrote to the catalog's log and read into its cache, and its thread's
    // CPU time.
    struct Tally {
        std::uint64_t commits = 0;
        std::uint64_t urgentCommits = 0;
        std::uint64_t pagesWritten = 0;
        std::uint64_t pagesRead = 0;
        std::chrono::nanoseconds cpu{0};
    };
    Tally tally() const;
    // The same, added up over every writer of the process, ended ones too.
    static Tally processTally();

    // Tests only: the COMMITs of writers made from now on fail where `fails`
    // says so; empty for none.
    static void failCommitsForTesting(CommitFailure fails);
    // Benchmarks only: writers made from now on tell `observer` (on the
    // waiting caller's thread); empty for none.
    static void observeWaitsForTesting(WaitObserver observer);

private:
    struct Entry;
    using Batch = std::vector<std::unique_ptr<Entry>>;

    static BatchEnd* batchEndOf(const void* key, const std::function<std::unique_ptr<BatchEnd>()>& make);

    // A read connection taken from the free ones (or opened) and given back.
    class Reader {
    public:
        explicit Reader(JobCatalogWriter& writer);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        Poco::Data::Session& session() const { return *session_; }

    private:
        JobCatalogWriter& writer_;
        std::unique_ptr<Poco::Data::Session> session_;
    };

    // Appends one entry; its number.
    std::uint64_t enqueue(Write write, Committed committed, bool urgent);
    // Returns once every entry up to `number` has run.
    void waitThrough(std::uint64_t number);
    void commitLoop();
    // Whether the queue is to be taken now, under the queue lock; else when.
    bool batchDue(std::chrono::steady_clock::time_point& wakeAt) const;
    bool runBatch(Batch& batch);

    Poco::Data::Session session_;
    struct CommitHook;
    std::unique_ptr<CommitHook> commitHook_;
    WaitObserver waitObserver_;
    SessionSource readerSource_;
    std::mutex readersLock_;
    std::vector<std::unique_ptr<Poco::Data::Session>> idleReaders_;

    // Guards everything below; never held while a batch runs.
    mutable std::mutex queueLock_;
    std::condition_variable queued_;
    std::condition_variable ran_;
    std::condition_variable taken_; // the committer took a batch: room in the queue
    std::deque<std::unique_ptr<Entry>> queue_;
    std::uint64_t added_ = 0;           // number of the last entry queued
    std::uint64_t ranThrough_ = 0;      // every entry up to this one has run
    std::uint64_t urgentThrough_ = 0;   // the last entry that starts a batch at once
    std::uint64_t reportedThrough_ = 0; // entries `commit` has answered for
    // First and last entries of failed batches `commit` has not answered for.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failedBatches_;
    std::uint64_t commits_ = 0;
    std::uint64_t urgentCommits_ = 0;
    std::uint64_t pagesWritten_ = 0;
    std::uint64_t pagesRead_ = 0;
    std::chrono::nanoseconds committerCpu_{0};
    bool stopping_ = false;
    // Frees the batches run, by their last entry's number.
    DisposalThread<Batch> disposer_;
    std::thread committer_;
};

} // namespace zarv
