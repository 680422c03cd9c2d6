// The linked SQLite's WAL code, with no layer of ours beneath it: a
// transaction whose pages spilled to the log, were rewritten there and were
// then undone (a ROLLBACK TO, or a statement that failed inside the
// transaction) commits with the log's checksum chain broken. Everything looks
// right while the process runs; a reopening after a kill finds the chain
// broken and drops that commit and every one after it. Kept as a guard of the
// library's behaviour: when an upgrade mends it, the cases that expect the
// loss fail, and the agent's catalog connections may spill again
// (sqliteutils/SqlitePageCache.h). With no spill before the commit nothing is
// lost: that is what the agent relies on.
#include "ScatteredRows.h"
#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace zarv::test {
namespace {

// Rows in the undone part: several hundred pages, with a cache of 10.
constexpr int kUndoneRows = 3000;
constexpr int kLaterCommits = 20;

struct Undo {
    const char* name;
    bool spill;
    bool lost; // what the linked library does
};

class SpilledUndoTest : public ::testing::TestWithParam<Undo> {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder("live"));
        std::filesystem::create_directories(folder("killed"));
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file("live").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                             "unix"));
        ASSERT_EQ(SQLITE_OK, exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = 0; "
                                  "CREATE TABLE t (id INTEGER PRIMARY KEY, k INT UNIQUE, v BLOB); "
                                  "INSERT INTO t (k, v) VALUES (-1, zeroblob(300))"));
        ASSERT_EQ(SQLITE_OK, exec("PRAGMA cache_size = 10"));
        if (!GetParam().spill)
            ASSERT_EQ(SQLITE_OK, exec("PRAGMA cache_spill = OFF"));
    }

    void TearDown() override { sqlite3_close(db); }

    int exec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

    std::string folder(const std::string& name) const { return folders.root() + "/" + name; }
    std::string file(const std::string& name) const { return folder(name) + "/catalog.db"; }

    // A few rows after the undo, the commit, then later commits of ten rows each.
    void commitAfterTheUndo() {
        for (int row = 0; row < 3; ++row)
            ASSERT_EQ(SQLITE_OK, exec("INSERT INTO t (k, v) VALUES (" + std::to_string(-10 - row) + ", zeroblob(300))"));
        ASSERT_EQ(SQLITE_OK, exec("COMMIT"));
        for (int commit = 0; commit < kLaterCommits; ++commit) {
            ASSERT_EQ(SQLITE_OK, exec("BEGIN"));
            for (int row = 0; row < 10; ++row)
                ASSERT_EQ(SQLITE_OK,
                          exec("INSERT INTO t (k, v) VALUES (" + std::to_string(-100 - 10 * commit - row) +
                               ", zeroblob(300))"));
            ASSERT_EQ(SQLITE_OK, exec("COMMIT"));
        }
    }

    // The database and its log as a kill leaves them, opened again: the rows
    // found and the integrity check.
    std::pair<std::string, std::string> afterAKill() const {
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(file("live") + suffix, file("killed") + suffix);
        sqlite3* killed = nullptr;
        sqlite3_open_v2(file("killed").c_str(), &killed, SQLITE_OPEN_READWRITE, "unix");
        const std::pair<std::string, std::string> found{firstValue(killed, "SELECT count(*) FROM t"),
                                                        firstValue(killed, "PRAGMA integrity_check")};
        sqlite3_close(killed);
        return found;
    }

    void expectTheCommits() const {
        const std::string committed = std::to_string(1 + 3 + 10 * kLaterCommits);
        EXPECT_EQ(committed, firstValue(db, "SELECT count(*) FROM t")); // the running process sees them all
        const auto [rows, integrity] = afterAKill();
        if (GetParam().lost) {
            EXPECT_NE(committed, rows) << "the library no longer loses these commits";
        } else {
            EXPECT_EQ(committed, rows);
            EXPECT_EQ("ok", integrity);
        }
    }

    XdgEnvironment folders;
    sqlite3* db = nullptr;
};

TEST_P(SpilledUndoTest, ARollbackToASavepoint) {
    ASSERT_EQ(SQLITE_OK, exec("BEGIN; SAVEPOINT undone"));
    ASSERT_EQ(SQLITE_OK, exec(insertScatteredRows(kUndoneRows)));
    ASSERT_EQ(SQLITE_OK, exec("ROLLBACK TO undone; RELEASE undone"));
    ASSERT_NO_FATAL_FAILURE(commitAfterTheUndo());
    expectTheCommits();
}

TEST_P(SpilledUndoTest, AStatementThatFailsInsideATransaction) {
    ASSERT_EQ(SQLITE_OK, exec("BEGIN"));
    ASSERT_EQ(SQLITE_CONSTRAINT, exec(insertScatteredRows(kUndoneRows, "-1")));
    ASSERT_EQ(0, sqlite3_get_autocommit(db)) << "only the statement is undone";
    ASSERT_NO_FATAL_FAILURE(commitAfterTheUndo());
    expectTheCommits();
}

INSTANTIATE_TEST_SUITE_P(LinkedLibrary, SpilledUndoTest,
                         ::testing::Values(Undo{"AfterASpillLosesTheCommits", true, true},
                                           Undo{"WithoutSpillsKeepsThem", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zarv::test
