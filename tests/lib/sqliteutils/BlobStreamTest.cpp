/*
 * Tests copying between standard streams and SQLite blobs in buffer-sized pieces, along with the
 * size query. Each test gets its own in-memory database with one table; rows are created at their
 * final blob size, then written, read back and compared.
 */
#include "sqliteutils/SqliteBlobStream.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

constexpr int kBuffer = 1024;

class BlobStreamTest : public ::testing::Test {
protected:
    // The comma operator registers the connector before the session looks up "SQLite"; the inner
    // parentheses keep both in one argument.
    BlobStreamTest() : session((registerPooledSqliteConnector(), "SQLite"), ":memory:")
    {
        session << "CREATE TABLE chunk(id INTEGER PRIMARY KEY, data BLOB)", now;
    }

    // Reserves the full size with zeros, because writing does not enlarge a blob. Returns the row
    // id of this connection's last insert.
    std::int64_t insertZeroBlob(int size)
    {
        session << "INSERT INTO chunk(data) VALUES(zeroblob(?))", bind(size), now;
        return sqlite3_last_insert_rowid(sqliteHandleOf(session));
    }

    static std::string pattern(std::size_t size)
    {
        std::string bytes(size, '\0');
        // The i / 251 term keeps pieces distinguishable: byte 0 is 0 but byte 1024 is 4, so a
        // repeated or swapped buffer is noticed.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        return bytes;
    }

    Poco::Data::Session session;
};

TEST_F(BlobStreamTest, CopiesInAndOutPieceByPiece)
{
    // Covers two full buffers plus a half (2560 bytes), exactly one buffer, and a single byte.
    for (const int size : {kBuffer * 5 / 2, kBuffer, 1}) {
        const std::int64_t row = insertZeroBlob(size);
        const std::string bytes = pattern(static_cast<std::size_t>(size));
        std::istringstream in(bytes);
        EXPECT_TRUE(writeStreamToBlob(in, session, "chunk", "data", row, kBuffer)) << size;

        int stored = 0;
        EXPECT_TRUE(getBlobSize(session, "chunk", "data", row, stored));
        EXPECT_EQ(stored, size);
        std::ostringstream out;
        EXPECT_TRUE(readBlobToStream(out, session, "chunk", "data", row, kBuffer)) << size;
        EXPECT_EQ(out.str(), bytes) << size;
    }
}

TEST_F(BlobStreamTest, InputLongerThanTheBlobFails)
{
    const std::int64_t row = insertZeroBlob(kBuffer);
    std::istringstream in(pattern(kBuffer * 2));
    // With pieces of 515 bytes the 1024-byte blob ends inside the second piece, not at its edge.
    EXPECT_FALSE(writeStreamToBlob(in, session, "chunk", "data", row, kBuffer / 2 + 3));
}

TEST_F(BlobStreamTest, MissingRowOrEmptyBlobFailsAtOnce)
{
    std::istringstream in("abc");
    std::ostringstream out;
    int size = -1;
    EXPECT_FALSE(writeStreamToBlob(in, session, "chunk", "data", 999, kBuffer));
    EXPECT_FALSE(readBlobToStream(out, session, "chunk", "data", 999, kBuffer));
    EXPECT_FALSE(getBlobSize(session, "chunk", "data", 999, size));
    EXPECT_FALSE(readBlobToStream(out, session, "chunk", "nosuchcolumn", 1, kBuffer));

    const std::int64_t empty = insertZeroBlob(0);
    // An empty blob counts as a failure, not as a successful copy of nothing.
    EXPECT_FALSE(readBlobToStream(out, session, "chunk", "data", empty, kBuffer));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(BlobStreamTest, NullConnectionIsAnAssertion)
{
    std::ostringstream out;
    try {
        readBlobToStream(out, nullptr, "chunk", "data", 1, kBuffer);
        FAIL() << "no assertion";
    } catch (const Poco::AssertionViolationException& e) {
        // The whole message is compared, so its text is part of the expected behaviour.
        EXPECT_EQ(e.message(), "pDB");
    }
}

} // namespace
} // namespace zarv::data
