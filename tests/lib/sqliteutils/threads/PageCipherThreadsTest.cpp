#include "../SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/PageCipher.h"
#include "sqliteutils/SqlCipher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using zarv::test::kKeyA;
using zarv::test::queryFile;

namespace zarv::data {
namespace {

class PageCipherThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(isCodecAvailable()); }
    void TearDown() override { usePageCipherProvider(PageCipherProvider::Own); }

    std::string path(const std::string& name) const { return env.root() + "/" + name; }

    // Appends `rows` rows to a keyed WAL database; false when a step fails.
    static bool writeDatabase(const std::string& file, int rows) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
        const std::string sql = "PRAGMA hexkey='" + kKeyA + "'; " + cipherPageSizePragma() +
                                "; PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(text TEXT);"
                                "BEGIN; WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                                std::to_string(rows) + ") INSERT INTO t SELECT hex(randomblob(40)) FROM c; COMMIT";
        ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

    test::XdgEnvironment env;
};

TEST_F(PageCipherThreadsTest, ThreadsWritingAndReadingKeepTheirOwnContexts) {
    // Each thread's pages alternate between two keys' databases and both
    // directions, so a context shared or left keyed for another would show.
    constexpr int kThreads = 4;
    ASSERT_TRUE(writeDatabase(path("shared.db"), 100));
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string mine = path("thread" + std::to_string(t) + ".db");
            const std::string shared = path("shared.db");
            for (int round = 0; round < 5; ++round) {
                failures[t] += writeDatabase(mine, 200) ? 0 : 1;
                failures[t] += queryFile(shared, test::kKeyB, "SELECT count(*) FROM t") ? 1 : 0; // wrong key: no rows
                std::vector<std::string> rows;
                failures[t] += queryFile(mine, kKeyA, "SELECT count(*) FROM t", &rows) &&
                                       rows == std::vector<std::string>{std::to_string((round + 1) * 200)}
                                   ? 0
                                   : 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(usePageCipherProvider(PageCipherProvider::Library));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        std::vector<std::string> check;
        EXPECT_TRUE(queryFile(path("thread" + std::to_string(t) + ".db"), kKeyA, "PRAGMA integrity_check", &check));
        EXPECT_EQ(check, std::vector<std::string>{"ok"});
    }
}

} // namespace
} // namespace zarv::data
