// The WAL frame gathering: a commit's frames reach the -wal file in one write,
// another connection sees every commit as soon as it returns, a write that
// fails mid-commit fails the commit and leaves the database whole, and frames
// a rolled-back transaction spilled never land on a later commit's.
#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/SqliteWriteBudget.h"
#include "sqliteutils/WalFrameGathering.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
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
        const std::string path = databasePath();
        ASSERT_EQ(SQLITE_OK, open(path, &writer));
        ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
        ASSERT_EQ(SQLITE_OK, open(path, &reader));
        ASSERT_EQ(SQLITE_OK, exec(writer, "CREATE TABLE t (bytes BLOB)"));
    }

    // Each connection with a cache and -wal file handle of its own, and no
    // sync as the agent's connections: only the layer's own writes put held
    // bytes in the file.
    static int open(const std::string& path, sqlite3** db, const char* fileLayer = nullptr) {
        const int rc = sqlite3_open_v2(path.c_str(), db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE, fileLayer);
        return rc != SQLITE_OK ? rc : exec(*db, "PRAGMA synchronous = 0");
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

    // A transaction larger than the connection's cache, rolled back: it
    // wrote frames before its end. Every page is in the database file first,
    // so the rollback reads none from the -wal file.
    void spillAndRollBack(sqlite3* db) {
        ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)"));
        ASSERT_EQ(SQLITE_OK, exec(db, "PRAGMA cache_size = 8"));
        ASSERT_EQ(SQLITE_OK, exec(db, "BEGIN"));
        for (int row = 0; row < 100; ++row)
            ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (randomblob(3000))"));
        ASSERT_EQ(SQLITE_OK, exec(db, "ROLLBACK"));
    }

    std::string databasePath() const { return folders.root() + "/gathered.db"; }
    std::uintmax_t walBytes() const { return std::filesystem::file_size(databasePath() + "-wal"); }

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

// A transaction larger than its connection's cache writes frames before its
// commit; rolled back, they are dead, and another connection's commit takes
// their place in the -wal file. Whatever the first connection does next must
// neither write them over that commit nor read them for it.
TEST_F(WalFrameGatheringTest, FramesOfARolledBackTransactionNeverLandOnALaterCommit) {
    int round = 0;
    for (const char* fileLayer : {static_cast<const char*>(nullptr), "unix"}) {
        SCOPED_TRACE(fileLayer ? "the commit of a connection on the plain file layer, as of another process"
                               : "the commit of another connection of this process");
        ++round;
        sqlite3* other = nullptr;
        ASSERT_EQ(SQLITE_OK, open(databasePath(), &other, fileLayer));
        ASSERT_NO_FATAL_FAILURE(spillAndRollBack(reader));
        for (int row = 0; row < 10; ++row)
            ASSERT_EQ(SQLITE_OK, exec(other, "INSERT INTO t VALUES (randomblob(40000))"));
        // The first connection reads and writes a row of its own.
        EXPECT_EQ(std::to_string(11 * round - 1), firstValue(reader, "SELECT count(*) FROM t"));
        EXPECT_EQ(SQLITE_OK, exec(reader, "INSERT INTO t VALUES (zeroblob(10))"));

        const std::string bytes = std::to_string(400010 * round);
        EXPECT_EQ("ok", firstValue(other, "PRAGMA integrity_check"));
        EXPECT_EQ(bytes, firstValue(other, "SELECT sum(length(bytes)) FROM t"));
        sqlite3_close(other);
        ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)"));
        EXPECT_EQ("ok", firstValue(writer, "PRAGMA integrity_check"));
        EXPECT_EQ(bytes, firstValue(writer, "SELECT sum(length(bytes)) FROM t"));
    }
}

// In exclusive locking mode SQLite holds the shared index's locks for good and
// releases none after a transaction: no release of the write lock tells that
// a transaction rolled back, only the cut of the file does.
TEST_F(WalFrameGatheringTest, FramesOfARolledBackTransactionAreNotWrittenAfterTheFileIsCut) {
    sqlite3_close(reader);
    sqlite3_close(writer);
    reader = nullptr;
    ASSERT_EQ(SQLITE_OK, open(databasePath(), &writer));
    ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA wal_autocheckpoint = 0"));
    ASSERT_NO_FATAL_FAILURE(spillAndRollBack(writer));
    ASSERT_EQ(SQLITE_OK, exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(0u, walBytes());
    ASSERT_EQ(SQLITE_OK, insertRow(100));
    // The header and a frame or two of 4 KiB pages.
    EXPECT_LT(walBytes(), 16384u);
    EXPECT_EQ("ok", firstValue(writer, "PRAGMA integrity_check"));
    EXPECT_EQ("1", firstValue(writer, "SELECT count(*) FROM t"));
}

} // namespace
} // namespace zarv::test
