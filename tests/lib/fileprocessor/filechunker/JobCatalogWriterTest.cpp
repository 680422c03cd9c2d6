#include "XdgEnvironment.h"

#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv {
namespace {

class JobCatalogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        data::registerPooledSqliteConnector();
        uri = "file:" + env.root() + "/writer.db?cache=private";
        Poco::Data::Session setUp = open();
        setUp << "PRAGMA journal_mode=WAL", now;
        setUp << "CREATE TABLE t(a INTEGER)", now;
    }

    Poco::Data::Session open() const { return Poco::Data::Session("SQLite", uri); }

    // Rows as another connection sees them: committed ones only.
    int committedRows(const std::string& where = "1") const {
        Poco::Data::Session reader = open();
        int count = 0;
        reader << "SELECT count(*) FROM t WHERE " + where, into(count), now;
        return count;
    }

    static JobCatalogWriter::Write insert(int value, bool thenFail = false) {
        return [value, thenFail](Poco::Data::Session& session) {
            int row = value;
            session << "INSERT INTO t VALUES(?)", use(row), now;
            return !thenFail;
        };
    }

    test::XdgEnvironment env;
    std::string uri;
};

TEST_F(JobCatalogWriterTest, WritesAreToldAfterTheirBatchAndAFailedOneLeavesNothingBehind) {
    JobCatalogWriter writer(open());
    std::vector<int> told; // on the committer's thread, read after commit() returned
    writer.add(insert(1), [&](bool written) { told.push_back(written ? 1 : -1); });
    writer.add(insert(2, true), [&](bool written) { told.push_back(written ? 2 : -2); });
    writer.add([](Poco::Data::Session& session) -> bool {
        session << "INSERT INTO t VALUES(3)", now;
        session << "INSERT INTO missing VALUES(1)", now; // throws
        return true;
    });
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(std::vector<int>({1, -2}), told);
    EXPECT_EQ(1, committedRows());
    EXPECT_EQ(1, committedRows("a = 1"));
    EXPECT_FALSE(writer.addAndCommit(insert(5, true)));
    EXPECT_TRUE(writer.addAndCommit(insert(6)));
    EXPECT_EQ(1, committedRows("a = 6"));
}

// What a job's trace reports: every batch, those a caller waited for apart,
// the pages the writer's connection wrote and the committer's CPU time.
TEST_F(JobCatalogWriterTest, TheTallyCountsBatchesThoseACallerWaitedForAndPagesWritten) {
    const JobCatalogWriter::Tally processBefore = JobCatalogWriter::processTally();
    JobCatalogWriter writer(open());
    writer.add(insert(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writer.commits() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1u, writer.commits());
    EXPECT_TRUE(writer.addAndCommit(insert(2)));
    // About 50 pages of rows in one write.
    EXPECT_TRUE(writer.addAndCommit([](Poco::Data::Session& session) {
        session << "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                   "SELECT randomblob(1000) FROM n",
            now;
        return true;
    }));
    const JobCatalogWriter::Tally tally = writer.tally();
    EXPECT_EQ(3u, tally.commits);
    EXPECT_EQ(2u, tally.urgentCommits);
    EXPECT_GE(tally.pagesWritten, 52u);
    EXPECT_LT(tally.pagesWritten, 80u);
    EXPECT_GT(tally.cpu.count(), 0);
    const JobCatalogWriter::Tally process = JobCatalogWriter::processTally();
    EXPECT_EQ(tally.commits, process.commits - processBefore.commits);
    EXPECT_EQ(tally.urgentCommits, process.urgentCommits - processBefore.urgentCommits);
    EXPECT_EQ(tally.pagesWritten, process.pagesWritten - processBefore.pagesWritten);
    EXPECT_EQ(tally.cpu, process.cpu - processBefore.cpu);
}

// Nobody commits: the committer does, whether or not a send waits.
TEST_F(JobCatalogWriterTest, WritesAddedAloneAreCommittedByTheCommitter) {
    JobCatalogWriter writer(open());
    std::atomic<int> told{0};
    writer.addBeforeSend(insert(1), [&](bool written) { told += written ? 1 : 100; });
    writer.add(insert(2), [&](bool written) { told += written ? 1 : 100; });
    // Generous: the batch interval is milliseconds, the machine may be loaded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((told < 2 || committedRows() < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(2, told.load());
    EXPECT_EQ(2, committedRows());
}

// The writes and reports of a job reach its files' records and chunks: once
// commit() returns, nothing of them is still held, however many batches they
// took (more than wait to be freed at once) and however slow the last one's
// freeing is.
TEST_F(JobCatalogWriterTest, WhatWritesAndReportsHeldIsFreedOnceCommitReturns) {
    struct SlowToFree {
        explicit SlowToFree(std::atomic<bool>& freed) : freed(freed) {}
        ~SlowToFree() {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            freed = true;
        }
        std::atomic<bool>& freed;
    };
    constexpr int kWrites = static_cast<int>(JobCatalogWriter::kBatchWrites) * 12;
    JobCatalogWriter writer(open());
    std::vector<std::weak_ptr<int>> held;
    for (int i = 0; i < kWrites; ++i) {
        auto record = std::make_shared<int>(i);
        auto report = std::make_shared<int>(i);
        held.push_back(record);
        held.push_back(report);
        writer.add([write = insert(i), record](Poco::Data::Session& session) { return write(session); },
                   [report](bool) {});
    }
    std::atomic<bool> freed{false};
    auto last = std::make_shared<SlowToFree>(freed);
    writer.add([last](Poco::Data::Session&) { return true; });
    last.reset();
    EXPECT_TRUE(writer.commit());
    EXPECT_TRUE(freed.load());
    std::size_t stillHeld = 0;
    for (const auto& weak : held)
        stillHeld += weak.expired() ? 0 : 1;
    EXPECT_EQ(0u, stillHeld);
    EXPECT_EQ(kWrites, committedRows());
}

// A batch takes at most kBatchWrites writes, in the order they were added;
// the rest follow in later batches.
TEST_F(JobCatalogWriterTest, BatchesKeepTheOrderAndTheirSize) {
    constexpr int kWrites = static_cast<int>(JobCatalogWriter::kBatchWrites) * 2 + 3;
    std::vector<int> told;
    std::vector<std::uint64_t> batchOf;
    {
        JobCatalogWriter writer(open());
        for (int i = 0; i < kWrites; ++i)
            writer.add(insert(i), [&, i](bool written) {
                told.push_back(written ? i : -1);
                batchOf.push_back(writer.commits());
            });
    } // the end commits the rest
    EXPECT_EQ(kWrites, committedRows());
    ASSERT_EQ(static_cast<std::size_t>(kWrites), told.size());
    for (int i = 0; i < kWrites; ++i)
        EXPECT_EQ(i, told[static_cast<std::size_t>(i)]);
    std::map<std::uint64_t, std::size_t> sizes;
    for (std::uint64_t batch : batchOf)
        ++sizes[batch];
    EXPECT_GE(sizes.size(), 3u);
    for (const auto& [batch, size] : sizes)
        EXPECT_LE(size, JobCatalogWriter::kBatchWrites) << "batch " << batch;
}

// What a batch's writes add up is written once at its end, counting only the
// writes that took effect: a failed write's run of the batch is rolled back
// and what it had added goes with it.
TEST_F(JobCatalogWriterTest, ABatchEndCountsTheWritesThatTookEffect) {
    struct Sum final : JobCatalogWriter::BatchEnd {
        int total = 0;
        void write(Poco::Data::Session& session) override { session << "INSERT INTO t VALUES(?)", bind(total), now; }
    };
    static const char key = 0;
    const auto adding = [](int value, bool thenFail) -> JobCatalogWriter::Write {
        return [value, thenFail](Poco::Data::Session&) {
            if (thenFail)
                return false;
            JobCatalogWriter::batchEnd<Sum>(&key, [] { return std::make_unique<Sum>(); })->total += value;
            return true;
        };
    };
    EXPECT_EQ(nullptr, JobCatalogWriter::batchEnd<Sum>(&key, [] { return std::make_unique<Sum>(); }));
    JobCatalogWriter writer(open());
    writer.add(adding(1000, false));
    writer.add(adding(200, false));
    writer.add(adding(30, true));
    writer.add(adding(4, false));
    EXPECT_TRUE(writer.commit());
    // One row a batch (the writes were added at once: seldom more than one).
    int sum = 0;
    writer.read([&](Poco::Data::Session& session) { session << "SELECT sum(a) FROM t", into(sum), now; });
    EXPECT_EQ(1204, sum);
    EXPECT_LE(committedRows(), static_cast<int>(writer.commits()));
}

// A failed COMMIT fails every write of its batch, says so to commit(), and
// leaves the next batch whole.
TEST_F(JobCatalogWriterTest, AFailedCommitFailsItsBatchAndOnlyIt) {
    JobCatalogWriter::failCommitsForTesting([](std::uint64_t commit) { return commit == 1; });
    JobCatalogWriter writer(open());
    JobCatalogWriter::failCommitsForTesting({});
    std::vector<bool> told;
    writer.add(insert(1), [&](bool written) { told.push_back(written); });
    EXPECT_FALSE(writer.addAndCommit(insert(2), [&](bool written) { told.push_back(written); }));
    EXPECT_FALSE(writer.commit());
    EXPECT_EQ(std::vector<bool>({false, false}), told);
    EXPECT_EQ(0, committedRows());
    EXPECT_TRUE(writer.addAndCommit(insert(3)));
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(1, committedRows());
}

// A read never waits for the writer: it runs while a batch is held open.
TEST_F(JobCatalogWriterTest, ReadsDoNotWaitForTheWriter) {
    JobCatalogWriter writer(open());
    ASSERT_TRUE(writer.addAndCommit(insert(1)));
    std::mutex lock;
    std::condition_variable changed;
    bool inBatch = false, readDone = false;
    writer.addBeforeSend([&](Poco::Data::Session& session) {
        session << "INSERT INTO t VALUES(2)", now;
        std::unique_lock<std::mutex> held(lock);
        inBatch = true;
        changed.notify_all();
        changed.wait(held, [&] { return readDone; });
        return true;
    });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return inBatch; });
    }
    int seen = -1;
    try {
        seen = writer.read([](Poco::Data::Session& session) {
            int count = 0;
            session << "SELECT count(*) FROM t", into(count), now;
            return count;
        });
    } catch (const Poco::Exception& exception) {
        ADD_FAILURE() << exception.displayText();
    }
    EXPECT_EQ(1, seen); // what is committed
    {
        std::lock_guard<std::mutex> held(lock);
        readDone = true;
    }
    changed.notify_all();
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(2, writer.read([](Poco::Data::Session& session) {
        int count = 0;
        session << "SELECT count(*) FROM t", into(count), now;
        return count;
    }));
}

// Callers on several threads each return once their own write is committed,
// and waiting callers share commits.
TEST_F(JobCatalogWriterTest, CallersOnSeveralThreadsShareCommits) {
    JobCatalogWriter writer(open());
    constexpr int kThreads = 6;
    constexpr int kEach = 60;
    std::atomic<int> unseen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Poco::Data::Session reader = open();
            for (int i = 0; i < kEach; ++i) {
                const int value = t * 1000 + i;
                writer.addBeforeSend(insert(-value));
                if (!writer.addAndCommit(insert(value)))
                    ++unseen;
                int count = 0;
                reader << "SELECT count(*) FROM t WHERE a IN (?, ?)", bind(value), bind(-value), into(count), now;
                if (count != 2)
                    ++unseen;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, unseen.load());
    EXPECT_EQ(2 * kThreads * kEach, committedRows());
    EXPECT_LE(writer.commits(), static_cast<std::uint64_t>(kThreads * kEach));
}

// With the committer held up, a caller waits once the queue is full, while
// a write added by a Committed (on the committer's thread) never does; none
// is lost or reordered by the wait.
TEST_F(JobCatalogWriterTest, AFullQueueHoldsCallersButNeverTheCommitter) {
    JobCatalogWriter writer(open());
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool started = false;
    bool released = false;
    writer.add(
        [&](Poco::Data::Session& session) {
            std::unique_lock<std::mutex> lock(gateLock);
            started = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return released; });
            session << "INSERT INTO t VALUES(-1)", now;
            return true;
        },
        [&](bool) {
            for (int i = 0; i < 5; ++i)
                writer.add(insert(-2));
        });
    {
        std::unique_lock<std::mutex> lock(gateLock);
        gateChanged.wait(lock, [&] { return started; });
    }
    constexpr int kRoom = static_cast<int>(JobCatalogWriter::kWaitingBatches * JobCatalogWriter::kBatchWrites);
    for (int i = 0; i < kRoom; ++i)
        writer.add(insert(i));
    std::atomic<bool> added{false};
    std::thread late([&] {
        writer.add(insert(kRoom));
        added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added.load());
    {
        std::lock_guard<std::mutex> lock(gateLock);
        released = true;
    }
    gateChanged.notify_all();
    late.join();
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(kRoom + 1, committedRows("a >= 0"));
    EXPECT_EQ(1, committedRows("a = -1"));
    EXPECT_EQ(5, committedRows("a = -2"));
    Poco::Data::Session reader = open();
    int outOfOrder = 0;
    reader << "SELECT count(*) FROM t x JOIN t y ON x.rowid < y.rowid WHERE x.a >= 0 AND y.a >= 0 AND x.a > y.a",
        into(outOfOrder), now;
    EXPECT_EQ(0, outOfOrder);
}

} // namespace
} // namespace zarv
