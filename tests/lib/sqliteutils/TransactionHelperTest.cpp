/*
 * Exercises the scope guard that begins a transaction on a session, commits on request and
 * otherwise rolls back when it goes out of scope. Nested guards join the outer transaction, so
 * only the outermost one decides its fate. Further tests hold the write lock against a second
 * connection, with private and with shared cache, and check the exceptions for a transaction ended
 * behind the guard's back and for a session without an implementation.
 */
#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

class TransactionHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerPooledSqliteConnector();
        path = env.root() + "/tx.db";
        session = std::make_unique<Poco::Data::Session>("SQLite", "file:" + path + "?cache=private");
        *session << "PRAGMA journal_mode=WAL", now;
        *session << "CREATE TABLE t(a INTEGER)", now;
    }

    int rows()
    {
        int count = 0;
        *session << "SELECT count(*) FROM t", into(count), now;
        return count;
    }
    void insert() { *session << "INSERT INTO t VALUES(1)", now; }

    test::XdgEnvironment env;
    std::string path;
    std::unique_ptr<Poco::Data::Session> session;
};

TEST_F(TransactionHelperTest, CommitKeepsAndScopeEndRollsBack)
{
    {
        PocoTransactionHelper guard(*session);
        EXPECT_TRUE(guard.began());
        insert();
        guard.commit();
        EXPECT_FALSE(guard.began());
    }
    {
        PocoTransactionHelper guard(*session);
        insert();
    }
    // Only the first block's row counts; the second guard left its scope without a commit.
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(isInTransaction(*session));
}

TEST_F(TransactionHelperTest, InnerGuardJoinsAndOnlyOuterCommits)
{
    {
        PocoTransactionHelper outer(*session);
        {
            PocoTransactionHelper inner(*session);
            EXPECT_FALSE(inner.began());
            insert();
            // Commits nothing by itself: the transaction belongs to the outer guard, as the next
            // check shows.
            inner.commit();
            EXPECT_TRUE(isInTransaction(*session));
        }
        EXPECT_TRUE(isInTransaction(*session)); // the inner guard's end rolled nothing back
        insert();
        outer.commit();
    }
    EXPECT_EQ(rows(), 2);

    {
        PocoTransactionHelper outer(*session);
        // Destroyed before the outer guard, whose own end then rolls the row back although this
        // one was committed. The count therefore stays at the 2 rows of the first block.
        PocoTransactionHelper inner(*session);
        insert();
        inner.commit();
    } // outer never committed
    EXPECT_EQ(rows(), 2);
}

TEST_F(TransactionHelperTest, BeginsImmediateSoOtherWritersWait)
{
    PocoTransactionHelper guard(*session);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(("file:" + path + "?cache=private").c_str(), &other,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    // This connection sets no busy timeout, so the refusal comes at once. Had the guard used a
    // deferred BEGIN, with nothing written yet, the write lock would be free and this would
    // succeed.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    sqlite3_close(other);
}

// Shared-cache table locks never reach a busy handler: beginning waits them out.
TEST_F(TransactionHelperTest, SharedCacheWriterWaitsForTheOpenTransaction)
{
    sqlite3_enable_shared_cache(1);
    Poco::Data::Session first("SQLite", "file:" + path + "?cache=shared");
    Poco::Data::Session second("SQLite", "file:" + path + "?cache=shared");
    std::string failure;
    // Declared outside the block so that it can be joined after the holding guard has gone.
    std::thread waiter;
    {
        PocoTransactionHelper held(first);
        first << "INSERT INTO t VALUES(1)", now;
        // Started only after the first session has begun and written, so the waiter is sure to
        // meet the lock.
        waiter = std::thread([&] {
            try {
                PocoTransactionHelper guard(second); // locked until `held` commits
                second << "INSERT INTO t VALUES(2)", now;
                guard.commit();
            } catch (const Poco::Exception& e) {
                // An exception leaving the thread would end the process, so its text is handed
                // over and read after the join.
                failure = e.displayText();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // without retries the waiter fails at once
        held.commit();
    }
    waiter.join();
    // The setting is process-wide, so it is put back for the tests that follow.
    sqlite3_enable_shared_cache(0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(rows(), 2);
}

TEST_F(TransactionHelperTest, CommitOfATransactionEndedElsewhereIsAnAssertion)
{
    // The ROLLBACK below goes straight to the session, so the guard isn't told that its
    // transaction is over.
    PocoTransactionHelper guard(*session);
    *session << "ROLLBACK", now;
    try {
        guard.commit();
        FAIL() << "commit without a transaction";
    } catch (const Poco::AssertionViolationException& e) {
        EXPECT_EQ(e.message(), "_session.isTransaction()");
    }
}

TEST_F(TransactionHelperTest, SessionWithoutImplementationThrowsNullPointer)
{
    Poco::Data::Session moved(std::move(*session)); // leaves *session without an implementation
    // The constructor throws, so no guard comes to exist and no destructor touches the empty
    // session.
    EXPECT_THROW(PocoTransactionHelper guard(*session), Poco::NullPointerException);
}

} // namespace
} // namespace zarv::data
