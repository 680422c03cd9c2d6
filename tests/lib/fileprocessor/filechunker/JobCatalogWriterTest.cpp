#include "XdgEnvironment.h"

#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>

#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(JobCatalogWriterTest, WritesWaitForTheirGroupAndAFailedOneLeavesNothingBehind) {
    JobCatalogWriter writer(open());
    std::vector<int> told;
    writer.add(insert(1), [&](bool written) { told.push_back(written ? 1 : -1); });
    writer.add(insert(2, true), [&](bool written) { told.push_back(written ? 2 : -2); });
    writer.add([](Poco::Data::Session& session) -> bool {
        session << "INSERT INTO t VALUES(3)", now;
        session << "INSERT INTO missing VALUES(1)", now; // throws
        return true;
    });
    EXPECT_EQ(0, committedRows());
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(std::vector<int>({1, -2}), told);
    EXPECT_EQ(1, committedRows());
    EXPECT_EQ(1, committedRows("a = 1"));
    EXPECT_EQ(1u, writer.commits());
    EXPECT_FALSE(writer.addAndCommit(insert(5, true)));
}

// What a send needs is committed at once and alone; the other writes wait
// for their own, larger group.
TEST_F(JobCatalogWriterTest, ACommitForASendTakesOnlyTheRowsSendsNeed) {
    JobCatalogWriter writer(open());
    writer.add(insert(1));
    writer.addBeforeSend(insert(2));
    EXPECT_TRUE(writer.addAndCommit(insert(3)));
    EXPECT_EQ(2, committedRows());
    EXPECT_EQ(0, committedRows("a = 1"));
    writer.commitIfDue(); // not due yet
    EXPECT_EQ(2, committedRows());
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(3, committedRows());
}

TEST_F(JobCatalogWriterTest, AFullGroupIsCommittedAndTheRestAtTheEnd) {
    {
        JobCatalogWriter writer(open());
        for (std::size_t i = 0; i < JobCatalogWriter::kGroupWrites + 3; ++i)
            writer.add(insert(static_cast<int>(i)));
        EXPECT_EQ(static_cast<int>(JobCatalogWriter::kGroupWrites), committedRows());
        writer.commitIfDue(); // not due yet
        EXPECT_EQ(static_cast<int>(JobCatalogWriter::kGroupWrites), committedRows());
    }
    EXPECT_EQ(static_cast<int>(JobCatalogWriter::kGroupWrites) + 3, committedRows());
}

TEST_F(JobCatalogWriterTest, AnOldGroupIsDue) {
    JobCatalogWriter writer(open());
    writer.add(insert(1));
    std::this_thread::sleep_for(JobCatalogWriter::kGroupAge + std::chrono::milliseconds(20));
    writer.commitIfDue();
    EXPECT_EQ(1, committedRows());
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

} // namespace
} // namespace zarv
