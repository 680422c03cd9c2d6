/*
 * Tests the Vaultrings table of the backup registry, from its creation and upgrade to the queries
 * and changes made through VaultRingStore. A row holds a pool, a user and an enabled flag but no
 * machine; the store adds this machine's id when it turns a row into a VRIdentifier. Apart from
 * the upgrade test, which first writes an old table by hand, and the test of a missing table, each
 * test calls createBackupRegistryTables before it uses the store.
 */
#include "CatalogTestProcess.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/SchemaVersion.h"
#include "datastore/VaultRingStore.h"

#include <Poco/Data/Session.h>

#include <set>

using namespace Poco::Data::Keywords;
using zarv::UserID;
using zarv::VaultRingID;
using zarv::VRIdentifier;
using zarv::data::backup::VaultRingStore;

namespace {

class VaultRingStoreTest : public ::testing::Test {
protected:
    // Only opens the database. The tables are left to each test, so that one can begin with a
    // version 1 registry and another with no table at all.
    VaultRingStoreTest() : session("SQLite", zarv::test::testDatabasePath()) {}

    // Builds the identifier the store is expected to return for a row, with this machine's id as
    // the third part.
    VRIdentifier local(const VaultRingID& pool, const UserID& user) {
        return VRIdentifier(pool, user, zarv::getMachineID());
    }

    Poco::Data::Session session;
    VaultRingID pool = zarv::test::newVaultRingID();
    VaultRingID otherPool = zarv::test::newVaultRingID();
    UserID first = zarv::newUserID();
    UserID second = zarv::newUserID();
};

TEST_F(VaultRingStoreTest, ANewRegistryHasVaultringsAtVersionTwoWithEnabledRows) {
    ASSERT_TRUE(zarv::data::createBackupRegistryTables(session));
    EXPECT_EQ(2, zarv::data::getSchemaVersion("Vaultrings", session));
    VaultRingStore store(&session);
    ASSERT_TRUE(store.addIdentifier(pool, first));
    // Starts at -1, a value the column shouldn't hold, so that a query without a row can't pass
    // for an enabled one.
    int enabled = -1;
    session << "SELECT enabled FROM Vaultrings", into(enabled), now;
    EXPECT_EQ(1, enabled);
}

TEST_F(VaultRingStoreTest, AVersionOneRegistryGainsEnabledOnEveryRow) {
    // Lays out a version 1 registry by hand: the version row has to be there, since it tells
    // createBackupRegistryTables to upgrade the existing table rather than treat it as new.
    session << "CREATE TABLE SchemaVersion (tableName TEXT, version INT, UNIQUE(tableName))", now;
    session << "INSERT INTO SchemaVersion VALUES('Vaultrings', 1)", now;
    session << "CREATE TABLE Vaultrings (vaultringID TEXT NOT NULL, username TEXT NOT NULL, "
               "UNIQUE(vaultringID, username) )",
        now;
    // The use binding refers to its variable instead of copying it, so the texts need names that
    // outlive the statements.
    std::string poolText = pool.toString(), firstText = first.toString(), secondText = second.toString();
    session << "INSERT INTO Vaultrings VALUES(?, ?)", use(poolText), use(firstText), now;
    session << "INSERT INTO Vaultrings VALUES(?, ?)", use(poolText), use(secondText), now;

    ASSERT_TRUE(zarv::data::createBackupRegistryTables(session));
    EXPECT_EQ(2, zarv::data::getSchemaVersion("Vaultrings", session));
    std::vector<int> enabled;
    session << "SELECT enabled FROM Vaultrings", into(enabled), now;
    // Both old rows must come out enabled; otherwise an upgrade would silently drop existing pools
    // from the enabled list.
    EXPECT_EQ((std::vector<int>{1, 1}), enabled);
}

// Rows come in the order SQLite reads them; the lists are compared as sets
// after the entries the caller already had.
std::set<VRIdentifier> appendedAfter(const std::list<VRIdentifier>& list, std::size_t kept) {
    // The value of kept must not exceed the list's length, as std::next would then step past the
    // end.
    return std::set<VRIdentifier>(std::next(list.begin(), kept), list.end());
}

TEST_F(VaultRingStoreTest, QueriesAppendWithThisMachinesId) {
    ASSERT_TRUE(zarv::data::createBackupRegistryTables(session));
    VaultRingStore store(&session);
    ASSERT_TRUE(store.addIdentifier(pool, first));
    ASSERT_TRUE(store.addIdentifier(otherPool, first));
    ASSERT_TRUE(store.addIdentifier(pool, second));

    // Has a random machine id, so it can't be mistaken for anything the store produces.
    const VRIdentifier earlier(otherPool, second, zarv::MachineID(zarv::createRandomUuidString()));
    std::list<VRIdentifier> all{earlier};
    ASSERT_TRUE(store.getIdentifiers(all));
    // One earlier entry plus three rows. The count is checked first because the set built below
    // would swallow a duplicate.
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(earlier, all.front());
    EXPECT_EQ((std::set<VRIdentifier>{local(pool, first), local(otherPool, first), local(pool, second)}),
              appendedAfter(all, 1));

    std::list<VRIdentifier> ofPool;
    ASSERT_TRUE(store.getIdentifiersForVaultring(pool, ofPool));
    EXPECT_EQ((std::set<VRIdentifier>{local(pool, first), local(pool, second)}), appendedAfter(ofPool, 0));

    std::list<VRIdentifier> ofUser;
    ASSERT_TRUE(store.getIdentifiersForUser(first, ofUser));
    EXPECT_EQ((std::set<VRIdentifier>{local(pool, first), local(otherPool, first)}), appendedAfter(ofUser, 0));
}

TEST_F(VaultRingStoreTest, PairsAreAddedOnceFoundAndDeleted) {
    ASSERT_TRUE(zarv::data::createBackupRegistryTables(session));
    VaultRingStore store(&session);
    bool added = false;
    ASSERT_TRUE(store.ensureIdentifier(pool, first, added));
    EXPECT_TRUE(added);
    // The second call also succeeds, and added has to be written back to false. The flag, not the
    // result, tells whether a row was inserted.
    ASSERT_TRUE(store.ensureIdentifier(pool, first, added));
    EXPECT_FALSE(added);
    // Unlike ensureIdentifier, a plain add treats an existing pair as an error and sets the error
    // text.
    EXPECT_FALSE(store.addIdentifier(pool, first));
    EXPECT_FALSE(store.getLastError().empty());

    VRIdentifier out;
    ASSERT_TRUE(store.getIdentifier(pool, first, out));
    EXPECT_EQ(local(pool, first), out);
    VRIdentifier untouched = local(otherPool, second);
    // A pair without a row is no failure: the call returns true and leaves the output alone. A
    // caller must therefore start with an invalid identifier to notice the absence.
    ASSERT_TRUE(store.getIdentifier(pool, second, untouched));
    EXPECT_EQ(local(otherPool, second), untouched);

    bool found = false;
    ASSERT_TRUE(store.hasIdentifier(local(pool, first), found));
    EXPECT_TRUE(found);
    ASSERT_TRUE(store.deleteIdentifier(local(pool, first)));
    // Deleting a pair that is already gone succeeds too, so deletion can be repeated without a
    // check.
    ASSERT_TRUE(store.deleteIdentifier(local(pool, first)));
    ASSERT_TRUE(store.hasIdentifier(local(pool, first), found));
    EXPECT_FALSE(found);
}

TEST_F(VaultRingStoreTest, DisabledPoolsLeaveTheEnabledList) {
    ASSERT_TRUE(zarv::data::createBackupRegistryTables(session));
    VaultRingStore store(&session);
    ASSERT_TRUE(store.addIdentifier(pool, first));
    ASSERT_TRUE(store.addIdentifier(otherPool, first));
    ASSERT_TRUE(store.disableVaultring(pool));
    std::list<VRIdentifier> enabled;
    ASSERT_TRUE(store.getEnabledIdentifiers(enabled));
    EXPECT_EQ((std::list<VRIdentifier>{local(otherPool, first)}), enabled);
    ASSERT_TRUE(store.enableVaultring(pool));
    // The query appends, so without this the entry from the first call would be counted again and
    // give 3.
    enabled.clear();
    ASSERT_TRUE(store.getEnabledIdentifiers(enabled));
    EXPECT_EQ(2u, enabled.size());
}

TEST_F(VaultRingStoreTest, WithoutTheTableQueriesFailWithTheLastError) {
    // No tables were created here, so every statement on Vaultrings fails.
    VaultRingStore store(&session);
    std::list<VRIdentifier> all;
    EXPECT_FALSE(store.getIdentifiers(all));
    bool added = false;
    EXPECT_FALSE(store.ensureIdentifier(pool, first, added));
    EXPECT_FALSE(added);
    EXPECT_FALSE(store.getLastError().empty());
}

} // namespace
