// The WAL frame gathering: a commit's frames reach the -wal file in one write,
// another connection sees every commit as soon as it returns, and a write that
// fails mid-commit fails the commit and leaves the database whole.
#include "XdgEnvironment.h"

#include "sqliteutils/SqliteWriteBudget.h"
#include "sqliteutils/WalFrameGathering.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <sys/types.h>

namespace zarv::test {
namespace {

std::atomic<int> writeCalls{0};
sqlite3_syscall_ptr realPwrite = nullptr;
sqlite3_syscall_ptr realPwrite64 = nullptr;

ssize_t countedPwrite(int fd, const void* buffer, size_t count, off_t offset) {
    ++writeCalls;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(realPwrite)(fd, buffer, count, offset);
}

ssize_t countedPwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    ++writeCalls;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(realPwrite64)(fd, buffer, count, offset);
}

class WalFrameGatheringTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(data::installWalFrameGathering());
        const std::string path = folders.root() + "/gathered.db";
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &writer));
        ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                          "CREATE TABLE t (bytes BLOB)"));
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &reader));
    }

    void TearDown() override {
        sqlite3_close(reader);
        sqlite3_close(writer);
    }

    static int exec(sqlite3* db, const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // A commit of about ten pages by default.
    int insertRow(int bytes = 40000) {
        return exec(writer, "INSERT INTO t VALUES (randomblob(" + std::to_string(bytes) + "))");
    }

    static std::string firstValue(sqlite3* db, const std::string& sql) {
        std::string value = "<error>";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

    XdgEnvironment folders;
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;
};

TEST_F(WalFrameGatheringTest, ACommitsFramesTakeOneWriteAndAnotherConnectionSeesEachCommitAtOnce) {
    sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
    realPwrite = files->xGetSystemCall(files, "pwrite");
    realPwrite64 = files->xGetSystemCall(files, "pwrite64");
    if (realPwrite) {
        ASSERT_EQ(SQLITE_OK, files->xSetSystemCall(files, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&countedPwrite)));
    }
    if (realPwrite64) {
        ASSERT_EQ(SQLITE_OK,
                  files->xSetSystemCall(files, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&countedPwrite64)));
    }

    for (int row = 1; row <= 20; ++row) {
        // Every fifth commit larger than one write may carry.
        const int bytes = row % 5 == 0 ? 1000000 : 40000;
        writeCalls = 0;
        ASSERT_EQ(SQLITE_OK, insertRow(bytes));
        // The -wal file's header at most, then the frames in writes of up to 128 KiB.
        EXPECT_LE(writeCalls.load(), 2 + bytes / 100000) << "commit " << row;
        EXPECT_EQ(std::to_string(row), firstValue(reader, "SELECT count(*) FROM t"));
    }
    files->xSetSystemCall(files, "pwrite", nullptr);
    files->xSetSystemCall(files, "pwrite64", nullptr);
    EXPECT_EQ("ok", firstValue(reader, "PRAGMA integrity_check"));
    EXPECT_EQ("4640000", firstValue(reader, "SELECT sum(length(bytes)) FROM t"));
}

TEST_F(WalFrameGatheringTest, AWriteFailingMidCommitFailsTheCommitAndLeavesTheDatabaseWhole) {
    ASSERT_EQ(SQLITE_OK, insertRow());
    std::atomic<std::int64_t> budget{-1};
    ASSERT_TRUE(data::SqliteWriteBudget::install(&budget));
    // Budgets that fail the WAL write before, within and after a commit's frames.
    for (const std::int64_t bytes : {0, 4096, 30000, 200000}) {
        budget = bytes;
        ASSERT_EQ(SQLITE_OK, exec(writer, "BEGIN"));
        const int rc = insertRow() == SQLITE_OK ? exec(writer, "COMMIT") : sqlite3_errcode(writer);
        exec(writer, "ROLLBACK");
        const int expected = bytes < 40000 ? SQLITE_FULL : SQLITE_OK;
        EXPECT_EQ(expected, rc) << bytes;
        budget = -1;
        ASSERT_EQ(SQLITE_OK, insertRow()) << bytes;
    }
    data::SqliteWriteBudget::uninstall();
    EXPECT_EQ("6", firstValue(reader, "SELECT count(*) FROM t"));
    EXPECT_EQ("6", firstValue(writer, "SELECT count(*) FROM t"));
    EXPECT_EQ("ok", firstValue(reader, "PRAGMA integrity_check"));
    ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ("ok", firstValue(reader, "PRAGMA integrity_check"));
    EXPECT_EQ("6", firstValue(reader, "SELECT count(*) FROM t"));
}

} // namespace
} // namespace zarv::test
