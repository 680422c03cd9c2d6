/*
 * Runs page encryption and decryption on several threads at once. Each thread writes and rereads a
 * database of its own and, in between, tries a common one with the wrong key; failures are tallied
 * per thread and judged after the join, followed by an integrity check of each thread's file.
 */
#include "../PageCipherTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using zarv::test::kKeyA;
using zarv::test::queryFile;

namespace zarv::data {
namespace {

class PageCipherThreadsTest : public test::PageCipherFixture {};

TEST_F(PageCipherThreadsTest, ThreadsWritingAndReadingKeepTheirOwnContexts) {
    // Each thread's pages alternate between two keys' databases and both
    // directions, so a context shared or left keyed for another would show.
    constexpr int kThreads = 4;
    // Written before any thread starts; the threads only query it.
    ASSERT_TRUE(writeDatabase(path("shared.db"), 100));
    std::vector<std::thread> threads;
    // Each thread touches only its own element, and the totals are read after the join, so no lock
    // is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string mine = path("thread" + std::to_string(t) + ".db");
            const std::string shared = path("shared.db");
            for (int round = 0; round < 5; ++round) {
                failures[t] += writeDatabase(mine, 200) ? 0 : 1;
                failures[t] += queryFile(shared, test::kKeyB, "SELECT count(*) FROM t") ? 1 : 0; // wrong key: no rows
                std::vector<std::string> rows;
                // Rows add up over the rounds: 200 after the first, 1000 after the fifth.
                failures[t] += queryFile(mine, kKeyA, "SELECT count(*) FROM t", &rows) &&
                                       rows == std::vector<std::string>{std::to_string((round + 1) * 200)}
                                   ? 0
                                   : 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Switched only after the join, when no thread is still using the cipher.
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
