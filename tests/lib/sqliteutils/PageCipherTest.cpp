/*
 * Checks which provider encrypts database pages, that a file written under one provider can be
 * read and extended under the other, and that a forked child does not repeat its parent's random
 * bytes. The database tests write keyed files with the fixture's writeDatabase and read them with
 * queryFile. A provider is chosen without naming a connection, so the choice has to be made before
 * the file is opened; the fixture puts the agent's own back after each test.
 */
#include "PageCipherTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using zarv::test::kKeyA;
using zarv::test::queryFile;

namespace zarv::data {
namespace {

class PageCipherTest : public test::PageCipherFixture {
protected:
    // Uses the same key as writeDatabase. A failed query is reported here but does not stop the
    // test.
    static std::vector<std::string> answers(const std::string& file, const std::string& sql) {
        std::vector<std::string> rows;
        EXPECT_TRUE(queryFile(file, kKeyA, sql, &rows)) << sql;
        return rows;
    }
};

TEST_F(PageCipherTest, TheAgentsProviderServesTheLinkedCodecVersion) {
    std::vector<std::string> version;
    ASSERT_TRUE(queryFile(":memory:", "", "PRAGMA cipher_version", &version));
    ASSERT_EQ(version, std::vector<std::string>{kPageCipherCodecVersion});
    EXPECT_TRUE(ownPageCipherServes());
    EXPECT_TRUE(installPageCipher(kPageCipherCodecVersion)) << "decided once";
    // Another version makes no difference by now: the outcome of the first decision is returned.
    EXPECT_TRUE(installPageCipher("4.0.0")) << "decided once";
    const std::string file = path("own.db");
    ASSERT_TRUE(writeDatabase(file, 10));
    EXPECT_EQ(answers(file, "PRAGMA cipher_provider"), std::vector<std::string>{kOwnProviderName});
}

TEST_F(PageCipherTest, ADatabaseWrittenThroughEitherProviderOpensWithTheOther) {
    struct Case {
        PageCipherProvider writer, reader;
        const char* readerName;
    };
    const Case cases[] = {{PageCipherProvider::Own, PageCipherProvider::Library, "openssl"},
                          {PageCipherProvider::Library, PageCipherProvider::Own, kOwnProviderName}};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own, both0.db and both1.db, so nothing written in the first
        // direction is seen in the second.
        const std::string file = path("both" + std::to_string(n++) + ".db");
        ASSERT_TRUE(usePageCipherProvider(c.writer));
        ASSERT_TRUE(writeDatabase(file, 3000));
        ASSERT_TRUE(writeDatabase(file, 500, 3000)) << "a second writer appends to the log";
        ASSERT_TRUE(usePageCipherProvider(c.reader));
        EXPECT_EQ(answers(file, "PRAGMA cipher_provider"), std::vector<std::string>{c.readerName});
        EXPECT_EQ(answers(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << c.readerName;
        // The two writes cover n from 0 to 3499, which is 3500 distinct values. Each text is 40
        // random bytes in hex, 80 characters, and 3500 * 80 is 280000.
        EXPECT_EQ(answers(file, "SELECT count(DISTINCT n) || '/' || sum(length(text)) FROM t"),
                  std::vector<std::string>{"3500/280000"});
        EXPECT_TRUE(writeDatabase(file, 10, 3500)) << "the reader's provider writes on";
        EXPECT_FALSE(queryFile(file, test::kKeyB, "SELECT count(*) FROM t")) << "a wrong key still fails";
    }
}

TEST_F(PageCipherTest, AForkedChildDrawsOtherRandomBytesThanItsParent) {
    std::array<unsigned char, 16> warm{};
    ASSERT_TRUE(pageCipherRandomBytes(warm.data(), warm.size())); // the parent's buffer is filled
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // fork copies the parent's memory, including random bytes already buffered. Unless the child
    // notices the fork, both sides would hand out the same bytes next.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions and reports through its exit code. It leaves with _exit
    // so that the parent's exit handlers and buffered output do not run twice.
    if (child == 0) {
        std::array<unsigned char, 48> bytes{};
        const bool drawn = pageCipherRandomBytes(bytes.data(), bytes.size());
        const bool sent = drawn && ::write(channel[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    std::array<unsigned char, 48> parent{}, fromChild{};
    ASSERT_TRUE(pageCipherRandomBytes(parent.data(), parent.size()));
    // The parent has closed its own write end, so a child that exits without writing makes this
    // read return 0 instead of blocking forever.
    ASSERT_EQ(::read(channel[0], fromChild.data(), fromChild.size()), ssize_t(fromChild.size()));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent, fromChild);
    EXPECT_NE(warm, decltype(warm){}) << "random bytes were drawn";
}

} // namespace
} // namespace zarv::data
