// The write budget seam: SQLite's writes to its files fail as on a full disk
// once the budget is spent, the transaction takes nothing in, and writes
// succeed again once the budget is lifted or the seam removed.
#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/SqliteWriteBudget.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

namespace zarv::test {
namespace {

class WriteBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(data::SqliteWriteBudget::install(&budget));
        const std::string path = folders.root() + "/budget.db";
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        ASSERT_EQ(SQLITE_OK, exec("PRAGMA journal_mode = WAL; CREATE TABLE t (bytes BLOB)"));
    }

    void TearDown() override {
        sqlite3_close(db);
        data::SqliteWriteBudget::uninstall();
    }

    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    int insertRow() { return exec("INSERT INTO t VALUES (zeroblob(20000))"); }

    int rows() {
        int count = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }

    XdgEnvironment folders;
    std::atomic<std::int64_t> budget{-1};
    sqlite3* db = nullptr;
};

TEST_F(WriteBudgetTest, WritesFailAsOnAFullDiskOnceTheBudgetIsSpentAndSucceedOnceItIsLifted) {
    ASSERT_EQ(SQLITE_OK, insertRow());
    budget = 8192;
    ASSERT_EQ(SQLITE_OK, exec("BEGIN"));
    EXPECT_EQ(SQLITE_FULL, insertRow() == SQLITE_OK ? exec("COMMIT") : sqlite3_errcode(db));
    exec("ROLLBACK");
    EXPECT_EQ(1, rows());

    budget = -1;
    EXPECT_EQ(SQLITE_OK, insertRow());
    EXPECT_EQ(2, rows());

    budget = 0;
    data::SqliteWriteBudget::uninstall();
    EXPECT_EQ(SQLITE_OK, insertRow()) << "the seam's removal gives SQLite its own calls back";
    EXPECT_EQ(3, rows());
}

} // namespace
} // namespace zarv::test
