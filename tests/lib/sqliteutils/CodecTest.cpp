/*
 * Checks that a database written through a framework session is encrypted when a key is applied
 * and stays a plain SQLite file when the key is empty. makeDatabase writes a one-row file; the
 * tests then look at its raw bytes, or open it again with the right key, a wrong key or none. In
 * each session the key goes in before the first statement that touches the file. The last test
 * copies a keyed database into a plain one through SQLite's online backup.
 */
#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Poco::Data::Keywords;
using zarv::test::fileStart;
using zarv::test::kKeyA;
using zarv::test::kKeyB;
using zarv::test::plainSqliteHeader;
using zarv::test::queryFile;

namespace zarv::data {
namespace {

class CodecTest : public ::testing::Test {
protected:
    void SetUp() override { registerPooledSqliteConnector(); }

    // A database at `name` with one row in table t, made through the framework.
    std::string makeDatabase(const std::string& name, const std::string& key)
    {
        const std::string path = env.root() + "/" + name;
        Poco::Data::Session session("SQLite", path);
        // The key must be set before CREATE TABLE, because that statement writes the first pages
        // of the file. An empty key leaves the file plain.
        applyDatabaseKey(session, key);
        session << "CREATE TABLE t(a TEXT)", now;
        session << "INSERT INTO t VALUES('secret row')", now;
        return path;
    }

    test::XdgEnvironment env;
};

TEST_F(CodecTest, CodecServesTheFrameworkConnector)
{
    EXPECT_TRUE(isCodecAvailable());
    EXPECT_NO_THROW(requireCodec());
}

TEST_F(CodecTest, KeyedFileIsUnreadableWithoutItsKey)
{
    const std::string keyed = makeDatabase("keyed.db", kKeyA);
    const std::string plain = makeDatabase("plain.db", "");

    EXPECT_NE(fileStart(keyed), plainSqliteHeader());
    EXPECT_EQ(fileStart(plain), plainSqliteHeader());
    // SQLite stores short text as it is, so finding the row here would mean that page content
    // reached the disk unencrypted.
    EXPECT_EQ(zarv::test::readFile(keyed).find("secret row"), std::string::npos);

    std::vector<std::string> rows;
    EXPECT_TRUE(queryFile(keyed, kKeyA, "SELECT a FROM t", &rows));
    EXPECT_EQ(rows, std::vector<std::string>{"secret row"});
    EXPECT_FALSE(queryFile(keyed, "", "SELECT a FROM t"));
    EXPECT_FALSE(queryFile(keyed, kKeyB, "SELECT a FROM t"));
    EXPECT_TRUE(queryFile(plain, "", "SELECT a FROM t"));
}

TEST_F(CodecTest, OnlyFortyHexCharactersOrNothingIsAKey)
{
    struct Case {
        std::string key;
        bool valid;
    };
    // The last three entries are all 40 characters long, so their length cannot rule them out: a
    // quote, a letter past f and an x' prefix each have to be caught by the check on characters.
    const Case cases[] = {
        {"", true},
        {kKeyA, true},
        {"0123456789ABCDEF0123456789ABCDEF01234567", true},
        {kKeyA.substr(0, 39), false},
        {kKeyA + "0", false},
        {"0123456789abcdef0123456789abcdef0123456'", false},
        {"0123456789abcdef0123456789abcdef0123456g", false},
        {"x'0123456789abcdef0123456789abcdef012345", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidDatabaseKey(c.key), c.valid) << c.key;
}

TEST_F(CodecTest, InvalidKeyIsRefusedWithoutShowingIt)
{
    Poco::Data::Session session("SQLite", env.root() + "/refused.db");
    const std::string badKey = "abc'; DROP TABLE t; --";
    try {
        applyDatabaseKey(session, badKey);
        FAIL() << "accepted an invalid key";
    } catch (const Poco::InvalidArgumentException& e) {
        EXPECT_EQ(e.displayText().find(badKey), std::string::npos);
    }
}

TEST_F(CodecTest, WrongKeyShowsAtTheFirstRead)
{
    const std::string keyed = makeDatabase("wrong.db", kKeyA);
    // A private cache keeps this connection from sharing pages that another one has already
    // decrypted, so the read below has to use its own key.
    Poco::Data::Session session("SQLite", "file:" + keyed + "?cache=private");
    // Applying a key does not test it against the file. The mismatch appears only when the first
    // page is read, which is why the error is expected from the SELECT.
    EXPECT_NO_THROW(applyDatabaseKey(session, kKeyB));
    int count = 0;
    try {
        session << "SELECT count(*) FROM t", into(count), now;
        FAIL() << "read with the wrong key";
    } catch (const Poco::Exception& e) {
        EXPECT_NE(e.displayText().find("file is encrypted or is not a database"), std::string::npos)
            << e.displayText();
    }
}

// The catalog copy takes an online backup of a keyed database into a plain file.
TEST_F(CodecTest, OnlineBackupFromKeyedIntoPlainGivesAPlainCopy)
{
    const std::string keyed = makeDatabase("source.db", kKeyA);
    const std::string copy = env.root() + "/copy.db";
    Poco::Data::Session source("SQLite", "file:" + keyed + "?cache=private");
    applyDatabaseKey(source, kKeyA);
    Poco::Data::Session destination("SQLite", "file:" + copy + "?cache=private");

    // The destination comes first in this call. Pages are read through the source's key and
    // written by a connection that has none, so the copy comes out plain.
    sqlite3_backup* backup = sqlite3_backup_init(sqliteHandleOf(destination), "main", sqliteHandleOf(source), "main");
    ASSERT_NE(backup, nullptr);
    // A page count of -1 copies everything in one step, so success is SQLITE_DONE and not
    // SQLITE_OK.
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    destination.close();

    EXPECT_EQ(fileStart(copy), plainSqliteHeader());
    std::vector<std::string> rows;
    EXPECT_TRUE(queryFile(copy, "", "SELECT a FROM t", &rows));
    EXPECT_EQ(rows, std::vector<std::string>{"secret row"});
}

} // namespace
} // namespace zarv::data
