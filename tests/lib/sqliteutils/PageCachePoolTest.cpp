#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/SqlitePageCache.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

namespace zarv::data {
namespace {

// Under the agent's soft heap limit (1 MiB), an encrypted catalog whose pages
// fill a few MiB: how many pages a second read of all of them had to read
// from the file again.
int pagesReadAgain(sqlite3* db)
{
    auto run = [db](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
    EXPECT_EQ(SQLITE_OK, run("PRAGMA hexkey='" + std::string(test::kKeyA) + "'; " + cipherPageSizePragma()));
    EXPECT_EQ(SQLITE_OK, run("PRAGMA journal_mode=WAL; PRAGMA cache_size = -" + std::to_string(wholePoolCacheKiB())));
    // Rows of 500 bytes filling about half the pool.
    const std::string rows = std::to_string(kSqlitePageCachePoolBytes / 1024);
    EXPECT_EQ(SQLITE_OK, run("CREATE TABLE t(a TEXT); BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                             "FROM n WHERE i < " + rows + ") INSERT INTO t SELECT randomblob(500) FROM n; COMMIT"));
    EXPECT_EQ(SQLITE_OK, run("SELECT count(*) FROM t WHERE length(a) > 0"));
    int missesBefore = 0, ignored = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &missesBefore, &ignored, 0);
    EXPECT_EQ(SQLITE_OK, run("SELECT count(*) FROM t WHERE length(a) > 0"));
    int missesAfter = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &missesAfter, &ignored, 0);
    return missesAfter - missesBefore;
}

TEST(PageCachePoolTest, UnderTheSoftHeapLimitAConnectionKeepsItsPagesInThePool)
{
    // Before anything in this process used SQLite.
    ASSERT_TRUE(provideSqlitePageCachePool());
    EXPECT_TRUE(provideSqlitePageCachePool()); // a second call changes nothing
    sqlite3_soft_heap_limit64(1048576);

    test::XdgEnvironment env;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((env.root() + "/catalog.db").c_str(), &db));
    // More pages than the heap limit holds, well within the pool.
    EXPECT_EQ(0, pagesReadAgain(db));
    sqlite3_close(db);
}

} // namespace
} // namespace zarv::data
