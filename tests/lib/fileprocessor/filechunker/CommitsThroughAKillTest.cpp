// Every committed catalog write is there after a kill: a transaction whose
// changed pages outgrow its connection's cache and that undoes part of its
// work (the committer's retry of a batch in which one write failed, or a
// statement that fails inside a longer transaction) and commits, followed by
// more commits, all on a keyed catalog's pooled connection as the agent
// prepares it. The catalog and its log are then copied as a kill leaves them
// and the copy opened: the linked SQLite would drop the commits if the
// connection let those pages spill to the log before the commit.
#include "AgentSqliteSetUp.h"
#include "ScatteredRows.h"
#include "XdgEnvironment.h"

#include "datastore/DatabaseFiles.h"
#include "datastore/VRSessionPool.h"
#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

using namespace Poco::Data::Keywords;

namespace zarv {
namespace {

class AgentSqlite : public ::testing::Environment {
public:
    void SetUp() override { test::setUpSqliteAsTheAgentDoes(); }
};

::testing::Environment* const agentSqlite = ::testing::AddGlobalTestEnvironment(new AgentSqlite);

const std::string kKey = "00112233445566778899aabbccddeeff00112233";
// Rows of the undone part: several hundred pages, with a cache of 10.
constexpr int kUndoneRows = 3000;
constexpr int kLaterCommits = 20;

struct RowsCatalog {
    static bool createTables(Poco::Data::Session& session) {
        session << "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, k INT UNIQUE, v BLOB)", now;
        return true;
    }
};

void insertRow(Poco::Data::Session& session, int key) {
    session << "INSERT INTO t (k, v) VALUES (?, zeroblob(300))", use(key), now;
}

// Spills come early: the cache holds 10 pages.
void shrinkCache(Poco::Data::Session& session) {
    session << "PRAGMA cache_size = 10", now;
}

class CommitsThroughAKillTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return folders.root() + "/" + name + ".db"; }

    // Ten rows in each of kLaterCommits transactions of their own.
    void commitLater(Poco::Data::Session& session) {
        for (int commit = 0; commit < kLaterCommits; ++commit) {
            data::PocoTransactionHelper transaction(session);
            for (int row = 0; row < 10; ++row)
                insertRow(session, -100 - 10 * commit - row);
            transaction.commit();
        }
        committed += 10 * kLaterCommits;
    }

    // The catalog and its log copied while its connections are open, as a
    // kill leaves them, and the copy opened with the catalog's key.
    void expectEveryCommitAfterAKill() {
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(file("catalog") + suffix, file("killed") + suffix);
        Poco::Data::Session killed("SQLite", data::makeSqliteUri(file("killed"), "cache=private"));
        data::applyDatabaseKey(killed, kKey);
        int rows = 0;
        std::string integrity;
        killed << "SELECT count(*) FROM t", into(rows), now;
        killed << "PRAGMA integrity_check", into(integrity), now;
        EXPECT_EQ(committed, rows);
        EXPECT_EQ("ok", integrity);
    }

    test::XdgEnvironment folders;
    data::VRSessionPool<RowsCatalog> pool{file("catalog"), kKey};
    int committed = 0;
};

TEST_F(CommitsThroughAKillTest, AJobsBatchRetriedWithoutTheWriteThatFailed) {
    Poco::Data::Session session = pool.get();
    {
        JobCatalogWriter writer(session);
        // The first batch holds the committer while the next one is queued whole.
        std::promise<void> started, release;
        writer.add([&, released = release.get_future().share()](Poco::Data::Session& writing) {
            shrinkCache(writing);
            insertRow(writing, -1);
            started.set_value();
            released.wait();
            return true;
        });
        started.get_future().wait();
        writer.add([](Poco::Data::Session& writing) {
            writing << test::insertScatteredRows(kUndoneRows), now;
            return false; // a write that failed after its rows
        });
        for (int key = -10; key > -13; --key)
            writer.add([key](Poco::Data::Session& writing) {
                insertRow(writing, key);
                return true;
            });
        release.set_value();
        ASSERT_TRUE(writer.commit());
    }
    committed = 4;
    commitLater(session);
    expectEveryCommitAfterAKill();
}

TEST_F(CommitsThroughAKillTest, AStatementThatFailsInsideATransaction) {
    Poco::Data::Session session = pool.get();
    {
        data::PocoTransactionHelper transaction(session);
        insertRow(session, -1);
        transaction.commit();
    }
    {
        data::PocoTransactionHelper transaction(session);
        shrinkCache(session);
        EXPECT_THROW((session << test::insertScatteredRows(kUndoneRows, "-1"), now), Poco::Exception);
        for (int key = -10; key > -13; --key)
            insertRow(session, key);
        transaction.commit();
    }
    committed = 4;
    commitLater(session);
    expectEveryCommitAfterAKill();
}

} // namespace
} // namespace zarv
