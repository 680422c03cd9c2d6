// The WAL frame gathering with several connections on threads, each with a
// -wal file handle of its own: two writers take turns (some of their
// transactions larger than their cache, some rolled back) while two readers
// read; the handles open and close as they go. Every committed row is there
// and the database is whole.
#include "../SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/WalFrameGathering.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

sqlite3* openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                    nullptr);
    sqlite3_busy_timeout(db, 60000);
    return db;
}

int exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

TEST(WalFrameGatheringThreadsTest, WritersTakingTurnsAndReadersKeepEveryCommittedRow) {
    ASSERT_TRUE(data::installWalFrameGathering());
    XdgEnvironment folders;
    const std::string path = folders.root() + "/threads.db";
    sqlite3* setUp = openConnection(path);
    ASSERT_EQ(SQLITE_OK, exec(setUp, "PRAGMA journal_mode = WAL; CREATE TABLE t (writer INTEGER, bytes BLOB)"));
    sqlite3_close(setUp);

    constexpr int kTransactions = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 2; ++writer)
        writers.emplace_back([&, writer] {
            sqlite3* db = openConnection(path);
            exec(db, "PRAGMA cache_size = 8");
            for (int i = 0; i < kTransactions; ++i) {
                // Every fourth transaction spills past its cache and is rolled back.
                const bool rolledBack = i % 4 == 3;
                const std::string rows = rolledBack ? "60" : std::to_string(1 + i % 5);
                const std::string insert = "INSERT INTO t SELECT " + std::to_string(writer) +
                                           ", randomblob(3000) FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
                                           "SELECT n + 1 FROM c WHERE n < " + rows + ") SELECT n FROM c)";
                if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK || exec(db, insert) != SQLITE_OK ||
                    exec(db, rolledBack ? "ROLLBACK" : "COMMIT") != SQLITE_OK)
                    ++failures;
            }
            sqlite3_close(db);
        });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 2; ++reader)
        readers.emplace_back([&] {
            while (writing) {
                sqlite3* db = openConnection(path);
                if (firstValue(db, "SELECT count(*) >= 0 FROM t WHERE length(bytes) = 3000") != "1")
                    ++failures;
                sqlite3_close(db);
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    writing = false;
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(0, failures.load());
    sqlite3* check = openConnection(path);
    EXPECT_EQ("ok", firstValue(check, "PRAGMA integrity_check"));
    // Per writer, 1..5 rows in each committed transaction (30 of 40).
    int expected = 0;
    for (int i = 0; i < kTransactions; ++i)
        expected += i % 4 == 3 ? 0 : 1 + i % 5;
    EXPECT_EQ(std::to_string(2 * expected), firstValue(check, "SELECT count(*) FROM t"));
    sqlite3_close(check);
}

} // namespace
} // namespace zarv::test
