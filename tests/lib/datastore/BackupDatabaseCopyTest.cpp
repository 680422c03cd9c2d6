/*
 * Exercises copying a user's backup database to a plain file, together with the dirty flag that
 * says whether the database has changed since its last copy. The fixture registers a new database
 * for each test; the tests write to it in transactions that call markDatabaseDirty, copy it with
 * copyBackupDatabase, and compare the version handed back, the flag and the databaseDirty signals.
 * A mark belongs inside the transaction of the write it stands for, so that both commit or neither
 * does. The rule that decides whether a stepwise copy goes on is tested apart, from a table of
 * step results and without a database.
 */
#include "CatalogTestProcess.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/KeyValueStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace Poco::Data::Keywords;
using zarv::VRIdentifier;
using zarv::data::KeyValueStore;
using zarv::data::OnlineCopyProgress;

namespace {

struct ProgressCase {
    const char* name;
    // Fed in order to one OnlineCopyProgress. Every step but the last must let the copy go on, so
    // a case can only expect a stop at its very end.
    std::vector<std::pair<int, int>> steps; // step result, remaining pages
    bool continuesAfterLast;
};

TEST(OnlineCopyProgressTest, StopsOnCompletionErrorsTooManyBusyStepsOrNoProgress) {
    // The first result only sets the page count that later ones are compared with, so twelve equal
    // results make eleven steps without progress. Dropping one leaves ten, which is still
    // tolerated.
    const std::vector<std::pair<int, int>> stalled(12, {SQLITE_OK, 50});
    std::vector<std::pair<int, int>> stalledOnce(stalled.begin(), stalled.end() - 1);
    std::vector<std::pair<int, int>> busyEleven(11, {SQLITE_BUSY, 0});
    // Twenty busy or locked steps in all, but never more than ten in a row, because the SQLITE_OK
    // step between them starts the count again.
    std::vector<std::pair<int, int>> busyThenProgress(10, {SQLITE_LOCKED, 0});
    busyThenProgress.push_back({SQLITE_OK, 40});
    busyThenProgress.insert(busyThenProgress.end(), 10, {SQLITE_BUSY, 40});
    std::vector<std::pair<int, int>> stallsAcrossProgress;
    // Each count from 100 down to 90 comes twice, so every second step stalls. The eleventh stall
    // is the last of the 22 steps and ends the copy although pages were copied in between: unlike
    // the busy count, this one is not reset by progress.
    for (int i = 0; i < 11; ++i) {
        stallsAcrossProgress.push_back({SQLITE_OK, 100 - i});
        stallsAcrossProgress.push_back({SQLITE_OK, 100 - i});
    }
    const ProgressCase cases[] = {
        {"shrinking", {{SQLITE_OK, 300}, {SQLITE_OK, 200}, {SQLITE_OK, 100}}, true},
        {"done", {{SQLITE_OK, 100}, {SQLITE_DONE, 0}}, false},
        {"error", {{SQLITE_IOERR, 100}}, false},
        {"busy", {{SQLITE_BUSY, 100}}, true},
        {"eleven busy in a row", busyEleven, false},
        {"busy count reset by progress", busyThenProgress, true},
        {"ten steps without progress", stalledOnce, true},
        {"eleven steps without progress", stalled, false},
        {"steps without progress are never forgiven", stallsAcrossProgress, false},
    };
    for (const ProgressCase& c : cases) {
        OnlineCopyProgress progress;
        bool continues = true;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            continues = progress.continueAfter(c.steps[i].first, c.steps[i].second);
            if (i + 1 < c.steps.size()) {
                ASSERT_TRUE(continues) << c.name << " stopped early at step " << i;
            }
        }
        EXPECT_EQ(c.continuesAfterLast, continues) << c.name;
    }
}

// Gives each test a freshly registered user database and a copy path named after the test, so that
// copies of different tests in the shared folder do not collide.
class BackupDatabaseCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        identity = zarv::data::VRIdentifierRegistry::instance()->createUserDatabase(
            zarv::test::newVaultRingID(), zarv::newUserID(), "user@example.com");
        ASSERT_TRUE(identity.isValid());
        copyPath = zarv::test::CatalogTestProcess::folders->root() + "/" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-copy.db";
    }

    // One write of a store that marks the database dirty inside its transaction.
    void markedWrite(const std::string& value) {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        zarv::data::PocoTransactionHelper transaction(session);
        std::string text = value;
        session << "INSERT OR REPLACE INTO KeyValue(Key, Value) VALUES('written', ?)", use(text), now;
        // Set only around the mark, so that a handler called from within markDatabaseDirty can
        // inspect this very session. It must be cleared before the function returns, since it
        // points at a local.
        writerSession = &session;
        zarv::data::markDatabaseDirty(session);
        writerSession = nullptr;
        transaction.commit();
    }

    // Opens the copy through the ordinary SQLite connector without a key, so a successful read
    // also shows that the copy is not encrypted.
    std::string copiedValue(const std::string& key) {
        Poco::Data::Session copy("SQLite", copyPath);
        std::string value;
        EXPECT_TRUE(KeyValueStore(&copy).getValue(key, value, "<absent>"));
        return value;
    }

    VRIdentifier identity;
    std::string copyPath;
    // Not owned, and null except while markedWrite is inside markDatabaseDirty.
    Poco::Data::Session* writerSession = nullptr;
};

TEST_F(BackupDatabaseCopyTest, AStoredCopyIsPlainAndCleansTheDatabase) {
    // A new database starts out dirty: it has never been copied, so it is due for one before
    // anything else is written.
    EXPECT_TRUE(zarv::data::isBackupDatabaseDirty(identity));
    unsigned version = 0;
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));
    EXPECT_EQ(1u, version);
    EXPECT_FALSE(zarv::data::isBackupDatabaseDirty(identity));

    std::ifstream file(copyPath, std::ios::binary);
    char header[16] = {};
    file.read(header, sizeof header);
    // The explicit length keeps the closing zero byte, which a plain C string comparison would
    // drop.
    EXPECT_EQ(std::string("SQLite format 3\0", 16), std::string(header, sizeof header));
    EXPECT_EQ("1", copiedValue("Version"));
    // The copy holds the flag as it was before the live database was cleaned, so the two differ
    // here.
    EXPECT_EQ("true", copiedValue("IsDirty"));
    EXPECT_EQ("user@example.com", copiedValue("emailAddress"));

    Poco::File(copyPath).remove();
    // Nothing was written since the first copy, yet this one is number 2: the version counts
    // copies, not changes.
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));
    EXPECT_EQ(2u, version);
}

TEST_F(BackupDatabaseCopyTest, OnlyTheFirstMarkedWriteAfterACopyAnnouncesIt) {
    unsigned version = 0;
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));

    zarv::test::IdentitySignals signals;
    bool insideTransaction = false;
    auto center = zarv::getBackupNotificationCenter();
    // The handler captures locals by reference, so it is disconnected before the test ends. With
    // writerSession it can tell whether the signal came before the commit of the write that caused
    // it.
    auto connection = center->databaseDirty.connect([&](const VRIdentifier&) {
        insideTransaction = writerSession && zarv::data::isInTransaction(*writerSession);
    });
    // "one" turns the clean flag dirty and is announced; "two" finds it already set and stays
    // silent.
    markedWrite("one");
    markedWrite("two");
    EXPECT_EQ(std::vector<VRIdentifier>{identity}, signals.dirty);
    EXPECT_TRUE(insideTransaction);
    EXPECT_TRUE(zarv::data::isBackupDatabaseDirty(identity));

    Poco::File(copyPath).remove();
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));
    // The copy before this cleaned the flag again, so "three" is a first write once more and adds
    // the second signal.
    markedWrite("three");
    connection.disconnect();
    EXPECT_EQ((std::vector<VRIdentifier>{identity, identity}), signals.dirty);
}

TEST_F(BackupDatabaseCopyTest, ConcurrentWritersAfterACopyAnnounceItOnce) {
    unsigned version = 0;
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));
    zarv::test::IdentitySignals signals;
    std::vector<std::thread> writers;
    // Eight threads, each with its own session, race eighty marked transactions against a clean
    // flag. Only the one that really changes the flag may announce it.
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([this, i] {
            Poco::Data::Session session = zarv::data::getBackupSession(identity);
            for (int write = 0; write < 10; ++write) {
                zarv::data::PocoTransactionHelper transaction(session);
                std::string key = "writer" + std::to_string(i);
                session << "INSERT OR REPLACE INTO KeyValue(Key, Value) VALUES(?, 'x')", use(key), now;
                zarv::data::markDatabaseDirty(session);
                transaction.commit();
            }
        });
    }
    // The signals are compared only after every writer has ended, or a late second announcement
    // would go unnoticed.
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(std::vector<VRIdentifier>{identity}, signals.dirty);
}

// A write that begins while the copy runs and commits after the copy has
// finished is in neither the copy nor (were the flag cleared afterwards) the
// flag: it must leave the database flagged for the next copy.
TEST_F(BackupDatabaseCopyTest, AWriteOverlappingTheEndOfACopyLeavesTheDatabaseFlagged) {
    {
        // Enough pages that the copy takes a while.
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        session << "CREATE TABLE Filler (data BLOB)", now;
        // 4000 blobs of 8000 bytes make about 32 MB.
        session << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                   "INSERT INTO Filler SELECT zeroblob(8000) FROM n", now;
    }
    unsigned version = 0;
    std::atomic<bool> done{false};
    // Plain variables suffice here and for version, as they are read only after the join; done is
    // polled while the copier runs and so must be atomic.
    bool copied = false;
    std::thread copier([&] {
        copied = zarv::data::copyBackupDatabase(identity, copyPath, version);
        done = true;
    });
    // Waits for the copy's file to appear so that the write starts while the copy runs. A copy
    // that has already finished ends the wait as well, and the count bounds it if neither happens.
    for (int wait = 0; wait < 5000 && !done && !Poco::File(copyPath).exists(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        zarv::data::PocoTransactionHelper transaction(session);
        std::string text = "late";
        session << "INSERT OR REPLACE INTO KeyValue(Key, Value) VALUES('written', ?)", use(text), now;
        zarv::data::markDatabaseDirty(session);
        // Stay open past the end of the copy.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        transaction.commit();
    }
    copier.join();
    ASSERT_TRUE(copied);
    // Timing decides which of the two holds. Only if both were false would the write be lost to
    // this copy and to the next.
    EXPECT_TRUE(copiedValue("written") == "late" || zarv::data::isBackupDatabaseDirty(identity));
}

TEST_F(BackupDatabaseCopyTest, ACopyThatCannotBeWrittenStillCountsAndLeavesTheFlag) {
    unsigned version = 0;
    // Nothing exists at copyPath yet, so the folders below it are missing. The failed attempt
    // still uses up version 1, and the next successful copy gets 2.
    EXPECT_FALSE(zarv::data::copyBackupDatabase(identity, copyPath + "/missing/folder/copy.db", version));
    EXPECT_EQ(1u, version);
    EXPECT_TRUE(zarv::data::isBackupDatabaseDirty(identity));
    // Marking a database that is already dirty succeeds too.
    ASSERT_TRUE(zarv::data::markBackupDatabaseDirty(identity));
    ASSERT_TRUE(zarv::data::copyBackupDatabase(identity, copyPath, version));
    EXPECT_EQ(2u, version);
}

TEST_F(BackupDatabaseCopyTest, AFailedDirtyMarkFailsTheWholeWrite) {
    // A bare database without the KeyValue table, so that the mark has nowhere to write and
    // throws.
    Poco::Data::Session session("SQLite", copyPath);
    session << "CREATE TABLE Plan (name TEXT)", now;
    try {
        // The exception skips the commit, and leaving the scope rolls back the insert made before
        // it. Were the mark's failure swallowed, the row would be committed without its flag.
        zarv::data::PocoTransactionHelper transaction(session);
        session << "INSERT INTO Plan VALUES('lost')", now;
        zarv::data::markDatabaseDirty(session);
        transaction.commit();
        FAIL() << "marking a database without KeyValue must throw";
    } catch (const Poco::Exception&) {
    }
    int rows = -1;
    session << "SELECT COUNT(*) FROM Plan", into(rows), now;
    EXPECT_EQ(0, rows);
}

TEST_F(BackupDatabaseCopyTest, OwnSessionsNeedADatabaseAndItsKey) {
    EXPECT_THROW(zarv::data::openBackupDatabase(VRIdentifier()), Poco::Exception);
    // A complete identifier that was never registered, so the failure comes from the missing key
    // and not from an invalid identifier.
    const VRIdentifier unknown(zarv::test::newVaultRingID(), zarv::newUserID(), zarv::getMachineID());
    try {
        zarv::data::openBackupDatabase(unknown);
        FAIL();
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("unable to get db cipher", e.message());
    }
    Poco::Data::Session own = zarv::data::openBackupDatabase(identity);
    EXPECT_EQ(identity, zarv::data::readDatabaseIdentifier(own));
}

} // namespace
