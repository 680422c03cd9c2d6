/*
 * Checks how rekeyDatabase turns a plain SQLite file into an encrypted one, and how makeSqliteUri
 * writes a path as a file URI. The fixture builds a WAL database of 500 rows with the bare sqlite3
 * API. Each rekey test then judges the outcome from outside: by the raw bytes of the file, by
 * queries with and without a key, by the key left in the secret store and by the trace log. The
 * URI tests stand apart from the fixture and need no keyed file.
 */
#include "../sqliteutils/SqliteTestSupport.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"

#include "datastore/DatabaseFiles.h"
#include "datastore/VRSessionPool.h"
#include "platform/Registry.h"
#include "utils/SecretStore.h"

#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace Poco::Data::Keywords;
using zarv::test::fileStart;
using zarv::test::kKeyA;
using zarv::test::plainSqliteHeader;
using zarv::test::queryFile;
using zarv::test::readFile;

namespace zarv::data {
namespace {

// Must equal the 500 in the recursive query of SetUp, which is written out there and not built
// from this constant.
constexpr int kRows = 500;

// Schema for a pool that has to take the database as it finds it: it creates nothing and reports
// success, so the tables come from the rekeyed file or from the test itself.
struct NoSchema {
    static bool createTables(Poco::Data::Session&) { return true; }
};

class RekeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = env.root() + "/catalog.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The version number, the WAL mode and the index are what a copy of the rows alone would
        // lose; the first test asks for all three after the rekey.
        const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA user_version = 3;"
                                  "CREATE TABLE rows(id INTEGER PRIMARY KEY, a TEXT);"
                                  "CREATE INDEX rowsByText ON rows(a);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                                  " INSERT INTO rows(a) SELECT 'row ' || i FROM n;";
        ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Closing the last connection moves the log into the main file, so a raw read of path sees
        // the whole database.
        sqlite3_close(db);
    }

    // The result of queryFile is dropped here, so a caller must compare the rows or their number
    // to notice a failed read. An empty key reads the file as a plain one.
    std::vector<std::string> rows(const std::string& key)
    {
        std::vector<std::string> all;
        queryFile(path, key, "SELECT a FROM rows ORDER BY id", &all);
        return all;
    }

    // The result of getDatabaseKey is dropped too; the tests take an empty text to mean that no
    // key is stored under the name.
    static std::string storedKey(const std::string& name)
    {
        std::string key;
        SecretStore("backup").getDatabaseKey(name, key);
        return key;
    }

    test::XdgEnvironment env;
    test::TraceCapture log;
    std::string path;
};

TEST_F(RekeyTest, PlainDatabaseIsEncryptedInPlaceWithEveryRow)
{
    const std::vector<std::string> before = rows("");
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kRows));

    EXPECT_TRUE(rekeyDatabase("backup", path, "catalog", kKeyA, true));

    // SQLCipher keeps a random salt in the first bytes, where a plain file has its fixed header
    // text.
    EXPECT_NE(fileStart(path), plainSqliteHeader());
    EXPECT_EQ(readFile(path).find("row 42"), std::string::npos);
    EXPECT_FALSE(queryFile(path, "", "SELECT a FROM rows"));
    EXPECT_EQ(rows(kKeyA), before);
    // The three queries add to one list, so the expected values stand in the order of the calls:
    // version, journal mode, index.
    std::vector<std::string> meta;
    queryFile(path, kKeyA, "PRAGMA user_version", &meta);
    queryFile(path, kKeyA, "PRAGMA journal_mode", &meta);
    queryFile(path, kKeyA, "SELECT name FROM sqlite_master WHERE type = 'index'", &meta);
    EXPECT_EQ(meta, (std::vector<std::string>{"3", "wal", "rowsByText"}));
    EXPECT_EQ(storedKey("catalog"), kKeyA);
    EXPECT_FALSE(Poco::File(path + ".rekey").exists());
    EXPECT_TRUE(log.contains("rekeying database '" + path + "'"));
    EXPECT_TRUE(log.contains("rekeying database '" + path + "' successful, database now encrypted."));

    // A pool with the stored key reads it.
    VRSessionPool<NoSchema> pool(path, kKeyA);
    Poco::Data::Session session = pool.get();
    int count = 0;
    session << "SELECT count(*) FROM rows", into(count), now;
    EXPECT_EQ(count, kRows);
}

TEST_F(RekeyTest, WithoutSavingTheKeyIsNotStored)
{
    // The last argument decides whether the key goes to the secret store; with false the caller is
    // the only one who has it.
    EXPECT_TRUE(rekeyDatabase("backup", path, "catalog", kKeyA, false));
    EXPECT_EQ(rows(kKeyA).size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(storedKey("catalog"), "");
}

TEST_F(RekeyTest, UnsavedKeyLeavesThePlainDatabaseWithEveryRow)
{
    const Poco::Path hive(platform::hiveFilePath(platform::Hive::User));
    // The stream below creates a file but no directories, so the parent has to exist first.
    Poco::File(hive.parent()).createDirectories();
    std::ofstream(hive.toString(), std::ios::trunc) << "not a hive"; // every write of a key now fails

    EXPECT_FALSE(rekeyDatabase("backup", path, "catalog", kKeyA, true));

    // A file encrypted with a key that was not kept could never be opened again, so a failed save
    // has to end with the plain database in place.
    EXPECT_EQ(fileStart(path), plainSqliteHeader());
    EXPECT_EQ(rows("").size(), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(log.contains("Failed to save DB cipher"));
    EXPECT_TRUE(log.contains("Attempting to reset database to unencrypted state:"));
    EXPECT_FALSE(Poco::File(path + ".rekey").exists());
}

TEST_F(RekeyTest, FailuresPartWayLeaveTheOriginalAsItWas)
{
    const std::string original = readFile(path);

    // A malformed key and an empty one must both be refused before the file changes; one byte
    // comparison covers the two calls.
    EXPECT_FALSE(rekeyDatabase("backup", path, "catalog", "not a key", true));
    EXPECT_FALSE(rekeyDatabase("backup", path, "catalog", "", true));
    EXPECT_EQ(readFile(path), original);

    // The entry inside makes the directory non-empty, so a simple remove of the copy's path does
    // not clear the way either.
    Poco::File(path + ".rekey/blocker").createDirectories(); // the copy cannot be written
    EXPECT_FALSE(rekeyDatabase("backup", path, "catalog", kKeyA, true));
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(storedKey("catalog"), "");
    Poco::File(path + ".rekey").remove(true);

    // Encrypts the file but stores no key. The next call brings the right key as the new one, yet
    // has no stored key to open the file as it now stands.
    ASSERT_TRUE(rekeyDatabase("backup", path, "catalog", kKeyA, false));
    const std::string encrypted = readFile(path);
    EXPECT_FALSE(rekeyDatabase("backup", path, "catalog", kKeyA, true)); // its key is lost
    EXPECT_EQ(readFile(path), encrypted);

    // Opening a SQLite path usually creates the file, so the test also checks that the attempt
    // left none behind.
    EXPECT_FALSE(rekeyDatabase("backup", env.root() + "/missing.db", "missing", kKeyA, true));
    EXPECT_FALSE(Poco::File(env.root() + "/missing.db").exists());
}

// Every keyed file of the agent has one page layout: 4 KiB cipher pages, not
// SQLCipher 3's 1 KiB default. A file written through a pool and a file
// encrypted by rekeying both open with it and with nothing else.
TEST_F(RekeyTest, KeyedFilesHaveFourKibCipherPages)
{
    const std::string pooled = env.root() + "/pooled.db";
    {
        VRSessionPool<NoSchema> pool(pooled, kKeyA);
        Poco::Data::Session session = pool.get();
        session << "CREATE TABLE rows(id INTEGER PRIMARY KEY, a TEXT)", now;
        session << "INSERT INTO rows(a) VALUES('row 1')", now;
        // Moves the pages from the log to the main file, whose size is measured below.
        session << "PRAGMA wal_checkpoint(TRUNCATE)", now;
    }
    ASSERT_TRUE(rekeyDatabase("backup", path, "catalog", kKeyA, false));

    for (const std::string& file : {pooled, path}) {
        SCOPED_TRACE(file);
        std::vector<std::string> layout;
        EXPECT_TRUE(queryFile(file, kKeyA, "PRAGMA page_size", &layout, 4096));
        EXPECT_TRUE(queryFile(file, kKeyA, "SELECT a FROM rows WHERE id = 1", &layout, 4096));
        EXPECT_EQ(layout, (std::vector<std::string>{"4096", "row 1"}));
        // The right key with the wrong page size has to fail, which shows that the 4096 above
        // really matters.
        EXPECT_FALSE(queryFile(file, kKeyA, "SELECT a FROM rows", nullptr, 1024));
        const std::size_t size = readFile(file).size();
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 4096, 0u);
    }
}

TEST(MakeSqliteUriTest, EscapesAndNormalisesPaths)
{
    struct Case {
        std::string path;
        std::string options;
        std::string uri;
    };
    // A drive path gets a leading slash, backslashes turn into slashes and repeated ones become
    // one. The characters # and ? would end the path part of a URI, so they become %23 and %3f; a
    // bare % would start an escape and becomes %25. Without options no question mark is added.
    const Case cases[] = {
        {"C:\\data\\x.db", "cache=private", "file:/C:/data/x.db?cache=private"},
        {"C:\\\\data\\\\a#b?c.db", "", "file:/C:/data/a%23b%3fc.db"},
        {"/var/lib//zarv///x.db", "cache=private", "file:/var/lib/zarv/x.db?cache=private"},
        {"/tmp/100%.db", "", "file:/tmp/100%25.db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeSqliteUri(c.path, c.options), c.uri) << c.path;
}

TEST(MakeSqliteUriTest, UriOpensTheFileItNames)
{
    test::XdgEnvironment env;
    const std::string path = env.root() + "/odd #name? 50%.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(makeSqliteUri(path, "cache=private").c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // With a wrong escape SQLite could still open a file, but under another name, so the exact
    // path is what counts.
    EXPECT_TRUE(Poco::File(path).exists());
}

} // namespace
} // namespace zarv::data
