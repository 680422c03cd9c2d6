/*
 * Two private-cache connections to one WAL file check what a ReadSnapshot does to its session. The
 * reader holds the snapshot while the writer commits beside it, and row counts taken on either
 * side show which commits are visible. The tests cover a snapshot that opens its own transaction,
 * a write refused inside one, and a snapshot placed within a transaction that is already open.
 */
#include "XdgEnvironment.h"

#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/ReadSnapshot.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

// Two connections to one WAL database, as a walk's and a job's.
class ReadSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerPooledSqliteConnector();
        const std::string uri = "file:" + env.root() + "/snapshot.db?cache=private";
        reader = std::make_unique<Poco::Data::Session>("SQLite", uri);
        // WAL mode is set below through the reader only, but it is stored in the database file, so
        // this connection works in it too.
        writer = std::make_unique<Poco::Data::Session>("SQLite", uri);
        *reader << "PRAGMA journal_mode=WAL", now;
        *reader << "CREATE TABLE t(a INTEGER)", now;
    }

    static int rows(Poco::Data::Session& session)
    {
        int count = 0;
        session << "SELECT count(*) FROM t", into(count), now;
        return count;
    }

    // Declared before the sessions so that it is destroyed after them, once both connections to
    // the file under its root are gone.
    test::XdgEnvironment env;
    std::unique_ptr<Poco::Data::Session> reader;
    std::unique_ptr<Poco::Data::Session> writer;
};

TEST_F(ReadSnapshotTest, ReadsOneSnapshotWhileAnotherConnectionCommitsAndEndsWithTheScope)
{
    {
        ReadSnapshot snapshot(*reader);
        EXPECT_TRUE(isInTransaction(*reader));
        EXPECT_EQ(rows(*reader), 0);
        *writer << "INSERT INTO t VALUES(1)", now; // not held back by the reader
        // The insert is committed by now, yet the count stays 0: a WAL read transaction keeps the
        // view it started with. The same query gives 1 once the scope has ended.
        EXPECT_EQ(rows(*reader), 0);
    }
    EXPECT_FALSE(isInTransaction(*reader));
    EXPECT_EQ(rows(*reader), 1);
}

TEST_F(ReadSnapshotTest, AWriteInsideFailsAtOnceAndTheConnectionWritesAgainAfterIt)
{
    {
        ReadSnapshot snapshot(*reader);
        EXPECT_EQ(rows(*reader), 0);
        *writer << "INSERT INTO t VALUES(1)", now;
        // Refused as a write of a read-only connection, not tried as an upgrade
        // of the stale snapshot (which waits out the busy budget and fails).
        try {
            *reader << "INSERT INTO t VALUES(2)", now;
            ADD_FAILURE() << "the write went through";
        } catch (const Poco::Exception& e) {
            EXPECT_NE(e.displayText().find("readonly"), std::string::npos) << e.displayText();
        }
    }
    *reader << "INSERT INTO t VALUES(3)", now;
    // Rows 1 and 3 are there, row 2 is not. Counting on the other connection also shows that row 3
    // was committed, not left in an open transaction.
    EXPECT_EQ(rows(*writer), 2);
}

TEST_F(ReadSnapshotTest, JoinsATransactionAlreadyOpenAndLeavesItOpen)
{
    PocoTransactionHelper transaction(*reader);
    *reader << "INSERT INTO t VALUES(1)", now;
    {
        ReadSnapshot snapshot(*reader);
        // Row 1 is uncommitted but visible, because the snapshot reads inside the same
        // connection's transaction.
        EXPECT_EQ(rows(*reader), 1);
    }
    EXPECT_TRUE(isInTransaction(*reader));
    *reader << "INSERT INTO t VALUES(2)", now;
    transaction.commit();
    EXPECT_EQ(rows(*writer), 2);
}

} // namespace
} // namespace zarv::data
