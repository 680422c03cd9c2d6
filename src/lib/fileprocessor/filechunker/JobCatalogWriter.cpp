#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "datastore/BackupDatabaseState.h"
#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqlitePageCache.h"
#include "sqliteutils/SqliteHandle.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <pthread.h>

namespace zarv {

struct JobCatalogWriter::Entry {
    Entry(Write write, Committed committed) : write(std::move(write)), committed(std::move(committed)) {}

    // Both set as it joins the queue.
    std::uint64_t number = 0;
    std::chrono::steady_clock::time_point queuedAt;
    Write write;
    Committed committed;
    bool written = false;
};

namespace {

// Runs one write; false when it said so or threw.
bool runWrite(Poco::Data::Session& session, const JobCatalogWriter::Write& write) {
    try {
        return write(session);
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace(std::string("job catalog write failed: ") + exception.what());
    }
    return false;
}

// Runs one write in a savepoint of the batch's transaction, so that a write
// that fails leaves none of its rows behind and the batch goes on.
bool runInSavepoint(Poco::Data::Session& session, const JobCatalogWriter::Write& write) {
    return data::runInSavepoint(session, [&] { return runWrite(session, write); });
}

void tell(const JobCatalogWriter::Committed& committed, bool written) {
    if (!committed)
        return;
    try {
        committed(written);
    } catch (const std::exception& exception) {
        logTrace(std::string("job catalog callback failed: ") + exception.what());
    }
}

// The end work of the batch run on this thread, by key.
using BatchEnds = std::map<const void*, std::unique_ptr<JobCatalogWriter::BatchEnd>>;
thread_local BatchEnds* runningBatchEnds = nullptr;

// Makes the batch's end work available to its writes while it runs.
class BatchEndScope {
public:
    explicit BatchEndScope(BatchEnds& ends) { runningBatchEnds = &ends; }
    ~BatchEndScope() { runningBatchEnds = nullptr; }
    BatchEndScope(const BatchEndScope&) = delete;
    BatchEndScope& operator=(const BatchEndScope&) = delete;
};

std::mutex commitFailureLock;
JobCatalogWriter::CommitFailure commitFailure;
JobCatalogWriter::WaitObserver waitObserver;
// Every writer's work so far, under commitFailureLock (the lock of the
// process-wide settings above).
JobCatalogWriter::Tally processWork;

std::chrono::nanoseconds threadCpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What SQLite counted for the connection since the last call (the committer
// alone reads and resets its counts): pages written, or read into the cache.
std::uint64_t countSinceLast(sqlite3* db, int what) {
    int count = 0, highest = 0;
    if (!db || sqlite3_db_status(db, what, &count, &highest, 1) != SQLITE_OK)
        return 0;
    return static_cast<std::uint64_t>(count);
}

} // namespace

// The test seam's commit hook on the writer's connection, removed with the
// writer: the connection goes back to its pool.
struct JobCatalogWriter::CommitHook {
    CommitHook(sqlite3* db, CommitFailure fails) : db(db), fails(std::move(fails)) {
        sqlite3_commit_hook(db, &CommitHook::onCommit, this);
    }
    ~CommitHook() { sqlite3_commit_hook(db, nullptr, nullptr); }

    static int onCommit(void* self) {
        auto* hook = static_cast<CommitHook*>(self);
        return hook->fails(++hook->commits) ? 1 : 0; // non-zero turns the COMMIT into a rollback
    }

    sqlite3* db;
    CommitFailure fails;
    std::uint64_t commits = 0;
};

JobCatalogWriter::BatchEnd* JobCatalogWriter::batchEndOf(const void* key,
                                                         const std::function<std::unique_ptr<BatchEnd>()>& make) {
    if (!runningBatchEnds)
        return nullptr;
    std::unique_ptr<BatchEnd>& work = (*runningBatchEnds)[key];
    if (!work)
        work = make();
    return work.get();
}

void JobCatalogWriter::failCommitsForTesting(CommitFailure fails) {
    std::lock_guard<std::mutex> lock(commitFailureLock);
    commitFailure = std::move(fails);
}

void JobCatalogWriter::observeWaitsForTesting(WaitObserver observer) {
    std::lock_guard<std::mutex> lock(commitFailureLock);
    waitObserver = std::move(observer);
}

JobCatalogWriter::JobCatalogWriter(Poco::Data::Session session, SessionSource readers)
    : session_(std::move(session)), readerSource_(std::move(readers)), disposer_("job batch free") {
    if (!readerSource_) {
        readerSource_ = [connector = session_.connector(),
                         address = session_.impl() ? session_.impl()->connectionString() : std::string()] {
            return Poco::Data::Session(connector, address);
        };
    }
    {
        std::lock_guard<std::mutex> lock(commitFailureLock);
        sqlite3* db = session_.impl() ? data::sqliteHandleOf(session_) : nullptr;
        if (commitFailure && db)
            commitHook_ = std::make_unique<CommitHook>(db, commitFailure);
        waitObserver_ = waitObserver;
    }
    // Every file of a job changes rows all over the catalog's indexes (its
    // keys are random): the committer may hold the whole page pool.
    if (session_.impl())
        data::setPageCacheKiB(session_, data::wholePoolCacheKiB());
    committer_ = std::thread([this] { commitLoop(); });
}

JobCatalogWriter::~JobCatalogWriter() {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        stopping_ = true;
    }
    queued_.notify_one();
    committer_.join();
}

std::uint64_t JobCatalogWriter::enqueue(Write write, Committed committed, bool urgent) {
    std::uint64_t number = 0;
    bool wake = false;
    // Made before the lock, which every worker and sender takes.
    auto entry = std::make_unique<Entry>(std::move(write), std::move(committed));
    {
        std::unique_lock<std::mutex> lock(queueLock_);
        if (std::this_thread::get_id() != committer_.get_id())
            taken_.wait(lock, [this] { return queue_.size() < kWaitingBatches * kBatchWrites; });
        number = ++added_;
        entry->number = number;
        entry->queuedAt = std::chrono::steady_clock::now(); // after any wait for room
        queue_.push_back(std::move(entry));
        if (urgent) {
            wake = urgentThrough_ <= ranThrough_; // else the committer knows already
            urgentThrough_ = number;
        }
        wake = wake || queue_.size() == 1 || queue_.size() == kBatchWrites;
    }
    if (wake)
        queued_.notify_one();
    return number;
}

void JobCatalogWriter::add(Write write, Committed committed) {
    enqueue(std::move(write), std::move(committed), false);
}

void JobCatalogWriter::addBeforeSend(Write write, Committed committed) {
    if (waitObserver_ && committed) {
        committed = [observer = waitObserver_, queuedAt = std::chrono::steady_clock::now(),
                     committed = std::move(committed)](bool written) {
            observer(Waiter::Rows, std::chrono::steady_clock::now() - queuedAt);
            committed(written);
        };
    }
    enqueue(std::move(write), std::move(committed), false);
}

bool JobCatalogWriter::addAndCommit(Write write, Committed committed) {
    auto written = std::make_shared<bool>(false);
    const std::uint64_t number = enqueue(
        std::move(write),
        [written, committed = std::move(committed)](bool took) {
            *written = took;
            if (committed)
                committed(took);
        },
        true);
    const auto queuedAt = std::chrono::steady_clock::now();
    waitThrough(number);
    if (waitObserver_)
        waitObserver_(Waiter::Caller, std::chrono::steady_clock::now() - queuedAt);
    return *written; // set on the committer's thread before its batch counted as run
}

bool JobCatalogWriter::commit() {
    std::uint64_t through = 0;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        through = added_;
        urgentThrough_ = std::max(urgentThrough_, through);
    }
    queued_.notify_one();
    waitThrough(through);
    // What those writes held is gone too: the caller may end what it reached.
    disposer_.waitThrough(through);
    std::lock_guard<std::mutex> lock(queueLock_);
    const std::uint64_t since = reportedThrough_;
    reportedThrough_ = std::max(reportedThrough_, through);
    const bool failed = std::any_of(failedBatches_.begin(), failedBatches_.end(),
                                    [&](const auto& batch) { return batch.second > since && batch.first <= through; });
    std::erase_if(failedBatches_, [&](const auto& batch) { return batch.second <= reportedThrough_; });
    return !failed;
}

void JobCatalogWriter::commitIfDue() {
    queued_.notify_one();
}

std::uint64_t JobCatalogWriter::commits() const {
    std::lock_guard<std::mutex> lock(queueLock_);
    return commits_;
}

JobCatalogWriter::Tally JobCatalogWriter::tally() const {
    std::lock_guard<std::mutex> lock(queueLock_);
    return {commits_, urgentCommits_, pagesWritten_, pagesRead_, committerCpu_};
}

JobCatalogWriter::Tally JobCatalogWriter::processTally() {
    std::lock_guard<std::mutex> lock(commitFailureLock);
    return processWork;
}

void JobCatalogWriter::waitThrough(std::uint64_t number) {
    std::unique_lock<std::mutex> lock(queueLock_);
    ran_.wait(lock, [&] { return ranThrough_ >= number; });
}

bool JobCatalogWriter::batchDue(std::chrono::steady_clock::time_point& wakeAt) const {
    if (queue_.empty())
        return false;
    if (stopping_ || urgentThrough_ > ranThrough_ || queue_.size() >= kBatchWrites)
        return true;
    wakeAt = queue_.front()->queuedAt + kBatchInterval;
    return std::chrono::steady_clock::now() >= wakeAt;
}

void JobCatalogWriter::commitLoop() {
    ::pthread_setname_np(::pthread_self(), "job committer"); // found by name in a profile
    sqlite3* const db = session_.impl() ? data::sqliteHandleOf(session_) : nullptr;
    // What the connection did before this writer had it.
    countSinceLast(db, SQLITE_DBSTATUS_CACHE_WRITE);
    countSinceLast(db, SQLITE_DBSTATUS_CACHE_MISS);
    const std::chrono::nanoseconds cpuAtStart = threadCpu();
    std::unique_lock<std::mutex> lock(queueLock_);
    for (;;) {
        auto wakeAt = std::chrono::steady_clock::time_point::max();
        if (!batchDue(wakeAt)) {
            if (stopping_ && queue_.empty())
                break;
            if (wakeAt == std::chrono::steady_clock::time_point::max())
                queued_.wait(lock);
            else
                queued_.wait_until(lock, wakeAt);
            continue;
        }
        const bool urgent = urgentThrough_ > ranThrough_;
        Batch batch;
        const std::size_t count = std::min(queue_.size(), kBatchWrites);
        batch.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        taken_.notify_all();

        const bool committed = runBatch(batch);
        for (const auto& entry : batch)
            tell(entry->committed, committed && entry->written);
        const std::uint64_t first = batch.front()->number;
        const std::uint64_t last = batch.back()->number;
        // What the writes and their reports hold (a file's rows and records)
        // is many blocks made on other threads: freed off this one, the
        // job's narrowest.
        disposer_.dispose(last, std::move(batch));
        const std::uint64_t pages = countSinceLast(db, SQLITE_DBSTATUS_CACHE_WRITE);
        const std::uint64_t pagesRead = countSinceLast(db, SQLITE_DBSTATUS_CACHE_MISS);
        const std::chrono::nanoseconds cpu = threadCpu() - cpuAtStart;
        {
            std::lock_guard<std::mutex> processLock(commitFailureLock);
            ++processWork.commits;
            processWork.urgentCommits += urgent ? 1 : 0;
            processWork.pagesWritten += pages;
            processWork.pagesRead += pagesRead;
            processWork.cpu += cpu - committerCpu_;
        }

        lock.lock();
        ranThrough_ = last;
        ++commits_;
        urgentCommits_ += urgent ? 1 : 0;
        pagesWritten_ += pages;
        pagesRead_ += pagesRead;
        committerCpu_ = cpu;
        if (!committed)
            failedBatches_.emplace_back(first, last);
        ran_.notify_all();
    }
}

bool JobCatalogWriter::runBatch(Batch& batch) {
    // A savepoint copies (and so encrypts) every page its write touches
    // before changing it; writes seldom fail, so the batch runs without them
    // first, and again write by write in savepoints only when one failed.
    for (const bool savepoints : {false, true}) {
        try {
            data::PocoTransactionHelper transaction(session_);
            data::DirtyMarkBatch dirtyMark;
            BatchEnds ends;
            bool allWritten = true;
            const BatchEndScope endsOfThisRun(ends);
            for (const auto& entry : batch) {
                entry->written = savepoints ? runInSavepoint(session_, entry->write) : runWrite(session_, entry->write);
                allWritten = allWritten && entry->written;
                if (!savepoints && !allWritten)
                    break;
            }
            if (!allWritten && !savepoints)
                continue; // the guard rolls the whole batch back
            for (auto& [key, work] : ends)
                work->write(session_);
            dirtyMark.markIfAsked(session_);
            transaction.commit();
            return true;
        } catch (const Poco::Exception& exception) {
            logException(exception);
            return false;
        } catch (const std::exception& exception) {
            logTrace(std::string("job catalog batch failed: ") + exception.what());
            return false;
        }
    }
    return false;
}

JobCatalogWriter::Reader::Reader(JobCatalogWriter& writer) : writer_(writer) {
    {
        std::lock_guard<std::mutex> lock(writer_.readersLock_);
        if (!writer_.idleReaders_.empty()) {
            session_ = std::move(writer_.idleReaders_.back());
            writer_.idleReaders_.pop_back();
        }
    }
    if (!session_)
        session_ = std::make_unique<Poco::Data::Session>(writer_.readerSource_());
}

JobCatalogWriter::Reader::~Reader() {
    std::lock_guard<std::mutex> lock(writer_.readersLock_);
    writer_.idleReaders_.push_back(std::move(session_));
}

} // namespace zarv
