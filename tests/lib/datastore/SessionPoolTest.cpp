/*
 * Checks what a VRSessionPool gives its users: files readable with their key only, a schema set up
 * once, fixed connection settings, statement caches that end with their connections, and many
 * threads writing at once. Each test makes its pool on a new path, and the first get runs
 * TestSchema, whose static members count the runs and can make them fail. Several tests then look
 * at the file from outside the pool, through its bytes, the sqlite3 shell or a bare connection.
 * Tests that switch on SQLite's process-wide shared cache switch it off at their end.
 */
#include "../sqliteutils/SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "datastore/SchemaVersion.h"
#include "datastore/VRSessionPool.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqlitePageCache.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace Poco::Data::Keywords;
using zarv::test::fileStart;
using zarv::test::kKeyA;
using zarv::test::kKeyB;
using zarv::test::plainSqliteHeader;
using zarv::test::queryFile;

namespace zarv::data {
namespace {

// Schema function of the test databases: counts its runs and fails on request.
struct TestSchema {
    // The pool gets the schema as a type, not as an object, so the test can reach it only through
    // static members. They outlive a test, and SetUp resets them.
    static inline std::atomic<int> runs{0};
    static inline std::atomic<bool> fail{false};
    static bool createTables(Poco::Data::Session& session)
    {
        // Counted before the failure check, so a failed run counts as well.
        ++runs;
        if (fail)
            return false;
        createSchemaVersionTable(session);
        session << "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, a TEXT)", now;
        return true;
    }
};
using TestPool = VRSessionPool<TestSchema>;

// Made before any function-local static of the libraries and so destroyed
// after them, as a pool held by a connection manager singleton is.
std::unique_ptr<TestPool> poolReleasedAtExit;

class SessionPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestSchema::runs = 0;
        TestSchema::fail = false;
        path = env.root() + "/pool.db";
    }

    static std::string pragma(Poco::Data::Session& session, const std::string& name)
    {
        std::string value;
        session << "PRAGMA " + name, into(value), now;
        return value;
    }

    // The guard is declared after the session and so destroyed before it: the transaction is over
    // before the connection goes back to the pool.
    static void insertRow(TestPool& pool, const std::string& text)
    {
        Poco::Data::Session session = pool.get();
        PocoTransactionHelper guard(session);
        session << "INSERT INTO t(a) VALUES(?)", bind(text), now;
        guard.commit();
    }

    test::XdgEnvironment env;
    std::string path;
};

TEST_F(SessionPoolTest, KeyedPoolMakesAFileOnlyItsKeyReads)
{
    {
        // The pool ends with this block, which closes its connections and merges the log into the
        // main file before the bytes are read.
        TestPool pool(path, kKeyA);
        insertRow(pool, "kept secret");
    }
    EXPECT_NE(fileStart(path), plainSqliteHeader());
    EXPECT_EQ(zarv::test::readFile(path).find("kept secret"), std::string::npos);
    EXPECT_FALSE(queryFile(path, "", "SELECT a FROM t"));
    EXPECT_FALSE(queryFile(path, kKeyB, "SELECT a FROM t"));
    std::vector<std::string> rows;
    EXPECT_TRUE(queryFile(path, kKeyA, "SELECT a FROM t", &rows));
    EXPECT_EQ(rows, std::vector<std::string>{"kept secret"});

    // The constructor does not report a wrong key; the error comes with get, when a connection is
    // opened.
    TestPool wrongKey(path, kKeyB);
    EXPECT_THROW(wrongKey.get(), Poco::Exception);
    TestPool noKey(path, "");
    EXPECT_THROW(noKey.get(), Poco::Exception);
}

TEST_F(SessionPoolTest, EmptyKeyMakesAPlainFileTheSqliteShellReads)
{
    {
        TestPool pool(path, "");
        insertRow(pool, "in clear");
    }
    EXPECT_EQ(fileStart(path), plainSqliteHeader());
    // The shell's error output goes into the same pipe, so a machine without the program can be
    // told from a wrong answer.
    FILE* shell = popen(("sqlite3 '" + path + "' 'SELECT a FROM t' 2>&1").c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char line[256] = {};
    const bool read = fgets(line, sizeof line, shell) != nullptr;
    const int status = pclose(shell);
    if (status != 0 && std::string(line).find("not found") != std::string::npos)
        GTEST_SKIP() << "no sqlite3 shell";
    EXPECT_TRUE(read);
    // fgets keeps the line end, so it belongs to the expected text.
    EXPECT_EQ(std::string(line), "in clear\n");
}

TEST_F(SessionPoolTest, InvalidKeyIsNeverUsed)
{
    // The key ends in a quote mark, which is no hex digit. The run count of 0 shows that it is
    // refused before the schema function is called.
    TestPool pool(path, "0123456789abcdef0123456789abcdef0123456'");
    EXPECT_THROW(pool.get(), Poco::InvalidArgumentException);
    EXPECT_EQ(TestSchema::runs, 0);
}

TEST_F(SessionPoolTest, FirstSessionPreparesTheDatabaseOnce)
{
    TestPool pool(path, kKeyA);
    EXPECT_FALSE(pool.isSchemaReady());
    // The first session is still held when the second is taken, so these are two connections. The
    // schema must run for one of them only, while the settings below must hold on both.
    Poco::Data::Session first = pool.get();
    Poco::Data::Session second = pool.get();
    EXPECT_EQ(TestSchema::runs, 1);
    EXPECT_TRUE(pool.isSchemaReady());
    EXPECT_LT(pool.ageMilliseconds(), 60000u);

    for (Poco::Data::Session* session : {&first, &second}) {
        EXPECT_EQ(pragma(*session, "journal_mode"), "wal");
        EXPECT_EQ(pragma(*session, "synchronous"), "0");
        // SQLite reads a negative cache_size as KiB and a positive one as pages.
        EXPECT_EQ(pragma(*session, "cache_size"), "-" + std::to_string(kPooledConnectionCacheKiB));
        EXPECT_EQ(pragma(*session, "cache_spill"), "0"); // changed pages stay cached until the commit
    }
    // SQLite creates sqlite_stat1 when ANALYZE runs, so finding it shows that the preparation
    // included one.
    int analyzed = 0;
    first << "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'", into(analyzed), now;
    EXPECT_EQ(analyzed, 1);
}

// Pages a transaction changed reach the -wal file before its commit only when
// it began under SpillsAllowed: SQLite takes the setting between transactions.
TEST_F(SessionPoolTest, OnlyATransactionBegunWhileSpillsAreAllowedSpills)
{
    TestPool pool(path, kKeyA);
    Poco::Data::Session session = pool.get();
    // The insert below writes 3000 texts of 800 characters, about 2.4 MB, which cannot fit in 20
    // pages.
    session << "PRAGMA cache_size = 20", now;
    // A log file that does not exist counts as 0 bytes.
    const auto walBytes = [&] {
        std::error_code error;
        const std::uintmax_t bytes = std::filesystem::file_size(path + "-wal", error);
        return error ? 0 : bytes;
    };
    // Far more pages than the cache holds; true when some reached the log
    // before the commit.
    const auto writeAndCommit = [&](PocoTransactionHelper& transaction) {
        session << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO t(a) SELECT hex(randomblob(400)) FROM n",
            now;
        // The log was emptied beforehand, so what is in it now comes from the open transaction.
        // The limit of 64 KiB is far below the 2.4 MB written.
        const bool spilled = walBytes() > 64 * 1024;
        transaction.commit();
        // Cuts the log back to zero bytes so that the next measurement starts clean.
        session << "PRAGMA wal_checkpoint(TRUNCATE)", now;
        return spilled;
    };
    const auto spillsBeforeCommit = [&] {
        PocoTransactionHelper transaction(session);
        return writeAndCommit(transaction);
    };
    // Removes what the schema setup left in the log.
    session << "PRAGMA wal_checkpoint(TRUNCATE)", now;

    EXPECT_FALSE(spillsBeforeCommit()); // the pool's setting
    {
        const SpillsAllowed spills(session);
        EXPECT_TRUE(spillsBeforeCommit());
    }
    EXPECT_FALSE(spillsBeforeCommit()); // back to the pool's setting
    {
        PocoTransactionHelper open(session);
        const SpillsAllowed spills(session); // too late for the open transaction
        EXPECT_FALSE(writeAndCommit(open));
    }
    // The late SpillsAllowed must not carry over into the next transaction either.
    EXPECT_FALSE(spillsBeforeCommit());
}

TEST_F(SessionPoolTest, FailedSchemaHandsOutAClosedSessionAndTheNextTriesAgain)
{
    TestPool pool(path, kKeyA);
    TestSchema::fail = true;
    {
        // A failed schema makes get return a closed session and not throw, so a caller notices it
        // by isConnected or at the first statement.
        Poco::Data::Session failed = pool.get();
        EXPECT_FALSE(failed.isConnected());
        EXPECT_THROW((failed << "SELECT 1", now), Poco::Exception);
    }
    EXPECT_FALSE(pool.isSchemaReady());

    TestSchema::fail = false;
    Poco::Data::Session next = pool.get();
    EXPECT_TRUE(pool.isSchemaReady());
    // One failed run and one good one: the pool does not remember the failure as final.
    EXPECT_EQ(TestSchema::runs, 2);
    EXPECT_NO_THROW((next << "SELECT count(*) FROM t", now));
}

TEST_F(SessionPoolTest, ClosingTheConnectionsDropsTheirCachedStatements)
{
    auto pool = std::make_unique<TestPool>(path, kKeyA);
    // A weak pointer, because a shared one would keep the statement alive and hide whether the
    // connection let go of it.
    std::weak_ptr<Poco::Data::Statement> cached;
    {
        Poco::Data::Session session = pool->get();
        cached = getCachedStatement(session, "SELECT a FROM t WHERE id = ?");
    }
    EXPECT_FALSE(cached.expired()); // the idle connection keeps its cache
    pool.reset();
    EXPECT_TRUE(cached.expired());
}

TEST_F(SessionPoolTest, PoolReleasedAtProcessExitClosesCleanly)
{
    // Nothing resets this pool, so it is destroyed with the global objects after main. A crash
    // there would end the test program with an error and not fail this test.
    poolReleasedAtExit = std::make_unique<TestPool>(path, kKeyA);
    Poco::Data::Session session = poolReleasedAtExit->get();
    getCachedStatement(session, "SELECT a FROM t");
} // the idle connection and its statement are closed during exit

// The agent turns SQLite's shared cache on for the whole process; pooled
// connections keep private caches all the same.
TEST_F(SessionPoolTest, SharedCacheNeverExposesPooledPages)
{
    // The switch affects only connections opened after it, so it comes before the pool opens its
    // first one.
    sqlite3_enable_shared_cache(1);
    TestPool pool(path, kKeyA);
    insertRow(pool, "kept secret");
    // Keeps a keyed connection open during the check. In a shared cache, a second connection to
    // the same file could be served the pages this one has already decrypted.
    Poco::Data::Session held = pool.get();

    sqlite3* keyless = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &keyless, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(keyless, "SELECT a FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(keyless);
    sqlite3_enable_shared_cache(0);
}

TEST_F(SessionPoolTest, ManyDatabasesAreOpenAtOnce)
{
    // More pools than POCO's default thread pool has threads at first: each
    // pool's janitor holds one for the pool's life.
    std::vector<std::unique_ptr<TestPool>> pools;
    // The pools stay in the vector until the test ends, so all forty are alive together.
    for (int i = 0; i < 40; ++i) {
        pools.push_back(std::make_unique<TestPool>(env.root() + "/pool" + std::to_string(i) + ".db", kKeyA));
        insertRow(*pools.back(), "row");
    }
    EXPECT_EQ(40u, pools.size());
}

TEST_F(SessionPoolTest, SixteenWritersNeverSeeALockedDatabase)
{
    sqlite3_enable_shared_cache(1);
    TestPool pool(path, kKeyA);
    pool.get(); // schema first, as the connection managers do
    constexpr int kThreads = 16;
    constexpr int kTransactions = 200;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        // The writer's number is copied because the loop goes on changing it. The other variables
        // are used by reference, which holds because the threads are joined before those go out of
        // scope.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kTransactions; ++i) {
                // An exception that leaves a thread's function ends the whole process, so it is
                // collected here and checked after the join.
                try {
                    insertRow(pool, "writer " + std::to_string(w));
                } catch (const Poco::Exception& e) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back(e.displayText());
                }
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    // The message is built only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    Poco::Data::Session session = pool.get();
    int rows = 0;
    session << "SELECT count(*) FROM t", into(rows), now;
    // 16 times 200 makes 3200 rows; a commit that was lost without an exception would show here.
    EXPECT_EQ(rows, kThreads * kTransactions);
    sqlite3_enable_shared_cache(0);
}

} // namespace
} // namespace zarv::data
