/*
 * Checks the registry store against a database whose tables are created before each case. The
 * cases revolve around three tables: Vaultrings holds the pools joined here, AdvertisedVaultrings
 * what each machine announces, and Peers which machines belong to which pool. Helpers fill the
 * first two through the store and Peers by plain SQL, so a case can set up tables that disagree
 * with each other. Each case then makes one or more store calls and checks the returned lists, the
 * row counts or the last error text.
 */
#include "RingTestSupport.h"

#include "TraceCapture.h"
#include "datastore/SchemaVersion.h"
#include "datastore/ring/registry/VaultringRegistryStore.h"

using zarv::MachineID;
using zarv::VaultRingID;
using zarv::VaultringNameAndID;
using zarv::data::storage::VaultringRegistryStore;

using namespace Poco::Data::Keywords;

namespace {

const VaultRingID kP1("00000001-0000-0000-0000-000000000001");
const VaultRingID kP2("00000002-0000-0000-0000-000000000002");
const VaultRingID kP3("00000003-0000-0000-0000-000000000003");
const VaultRingID kP4("00000004-0000-0000-0000-000000000004");
const MachineID kM("0000000a-0000-0000-0000-00000000000a");
const MachineID kOther("0000000b-0000-0000-0000-00000000000b");

class VaultringRegistryStoreTest : public zarv::test::DatabaseFixture {
protected:
    // A fatal failure here keeps the case's body from running, so no case works on missing tables.
    void SetUp() override { ASSERT_TRUE(zarv::data::storage::createStorageRegistryTables(session)); }

    // The ASSERT returns from this helper only: after a failed join the case is marked failed but
    // carries on.
    void join(const VaultRingID& id, const std::string& name, bool enabled = true) {
        zarv::VaultringCredentials credentials;
        credentials.ID = id;
        credentials.name = name;
        credentials.enabled = enabled;
        credentials.password = "secret";
        ASSERT_TRUE(store.addVaultring(credentials)) << store.getLastError();
    }

    // Leaves joined at its default, since the merge case checks the value that getAllVaultrings
    // reports.
    static VaultringNameAndID pool(const VaultRingID& id, const std::string& name, bool enabled = true) {
        VaultringNameAndID p;
        p.ID = id;
        p.name = name;
        p.enabled = enabled;
        return p;
    }

    void advertise(const MachineID& machine, const std::list<VaultringNameAndID>& pools) {
        ASSERT_TRUE(store.setAdvertisedVaultrings(machine, pools)) << store.getLastError();
    }

    // Writes the row without asking the store, so a peer can exist with or without a matching
    // advertisement. The closing now is what executes the statement.
    void peer(const VaultRingID& id, const MachineID& machine) {
        session << "INSERT INTO Peers(vaultringID, machineID) VALUES (?, ?)", bind(id.toString()),
            bind(machine.toString()), now;
    }

    // Sorted because the query's order is not relied on; expected lists must therefore be in
    // ascending ID order. EXPECT is used since ASSERT cannot appear in a function that returns a
    // value.
    std::list<VaultRingID> peersOf(const MachineID& machine) {
        std::list<VaultRingID> ids;
        EXPECT_TRUE(store.getVaultringsForPeer(machine, ids));
        ids.sort();
        return ids;
    }

    // Borrows the base fixture's session, which is constructed before this member and destroyed
    // after it. The store is built before SetUp has created the tables.
    VaultringRegistryStore store{&session};
};

TEST_F(VaultringRegistryStoreTest, InitializeKeepsJoinedPoolsAndPeersAndEmptiesAdvertisements) {
    for (const char* table : {"KeyValue", "Vaultrings", "AdvertisedVaultrings", "Peers"}) {
        EXPECT_EQ(zarv::data::getSchemaVersion(table, session), 1) << table;
    }
    join(kP1, "one");
    peer(kP1, kM);
    advertise(kM, {pool(kP1, "one")});
    // A table outside the registry's own set, with a version row as if it had been in use: the
    // second creation must drop both the table and its version.
    session << "CREATE TABLE Users (x INT)", now;
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "Users", session));

    ASSERT_TRUE(zarv::data::storage::createStorageRegistryTables(session));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Vaultrings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Peers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AdvertisedVaultrings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Users'"), 0);
    // A table without a version row reads as version 0.
    EXPECT_EQ(zarv::data::getSchemaVersion("Users", session), 0);
}

// The table exists but its version is unknown, so initialize must refuse. The advertisement that a
// successful run would have emptied is still counted afterwards.
TEST_F(VaultringRegistryStoreTest, AJoinedTableWithoutItsVersionRowFailsAndRollsBack) {
    session << "DELETE FROM SchemaVersion WHERE tableName = 'Vaultrings'", now;
    advertise(kM, {pool(kP1, "one")});
    EXPECT_FALSE(store.initialize());
    EXPECT_EQ(count("SELECT COUNT(*) FROM AdvertisedVaultrings"), 1);
}

// The joined kP1 keeps its own name and disabled state over the advertised "theirs". kP2 is
// advertised by two machines but listed once, with the name and state of the later advertisement,
// so two entries remain out of four inputs.
TEST_F(VaultringRegistryStoreTest, AllPoolsMergeJoinedAndAdvertised) {
    join(kP1, "mine", false);
    advertise(kM, {pool(kP1, "theirs"), pool(kP2, "old name")});
    advertise(kOther, {pool(kP2, "new name", false)});

    std::list<VaultringNameAndID> all;
    ASSERT_TRUE(store.getAllVaultrings(all));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.front().ID, kP1);
    EXPECT_EQ(all.front().name, "mine");
    EXPECT_FALSE(all.front().enabled);
    EXPECT_TRUE(all.front().joined);
    EXPECT_EQ(all.back().name, "new name");
    EXPECT_FALSE(all.back().enabled);
    EXPECT_FALSE(all.back().joined);
}

TEST_F(VaultringRegistryStoreTest, JoiningNeedsAnAdvertisement) {
    EXPECT_FALSE(store.joinAdvertisedVaultring(kP1));
    // False with an empty error means there was nothing to join; a failure in the database leaves
    // a text, as the second join below does.
    EXPECT_EQ(store.getLastError(), "");
    EXPECT_FALSE(store.hasVaultring(kP1));

    // Advertised as disabled, yet the joined pool comes out enabled: the advertiser's state is not
    // taken over.
    advertise(kM, {pool(kP1, "one", false)});
    ASSERT_TRUE(store.joinAdvertisedVaultring(kP1));
    EXPECT_TRUE(store.isVaultringEnabled(kP1));
    zarv::VaultringCredentials read;
    ASSERT_TRUE(store.getVaultring(kP1, read));
    EXPECT_EQ(read.name, "one");
    EXPECT_TRUE(read.enabled);

    // The object still holds kP1's values here. Reading an unknown pool succeeds and must reset
    // the name and the enabled flag, so a caller cannot tell an absent pool by the return value.
    ASSERT_TRUE(store.getVaultring(kP2, read));
    EXPECT_EQ(read.ID, kP2);
    EXPECT_EQ(read.name, "");
    EXPECT_FALSE(read.enabled);

    EXPECT_FALSE(store.joinAdvertisedVaultring(kP1));
    EXPECT_NE(store.getLastError().find("UNIQUE"), std::string::npos) << store.getLastError();
}

TEST_F(VaultringRegistryStoreTest, AdvertisersAlreadyPeersAddNothing) {
    advertise(kM, {pool(kP1, "one")});
    peer(kP1, kM);
    std::list<MachineID> added;
    ASSERT_TRUE(store.addAdvertisersAsPeers(kP1, added));
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM Peers"), 1);

    // Of the two advertisers only kOther lacks a Peers row, so the list names the newly added
    // machine and not every advertiser.
    advertise(kOther, {pool(kP1, "one")});
    ASSERT_TRUE(store.addAdvertisersAsPeers(kP1, added));
    EXPECT_EQ(added, std::list<MachineID>{kOther});
}

TEST_F(VaultringRegistryStoreTest, APeersAdvertisementSortsItsPoolsIntoThreeLists) {
    // P1 kept, P2 dropped, P3 newly advertised, P4 advertised but not joined here.
    join(kP1, "one");
    join(kP2, "two");
    join(kP3, "three");
    advertise(kM, {pool(kP1, "one"), pool(kP2, "two")});
    peer(kP1, kM);
    peer(kP2, kM);

    std::list<VaultRingID> added, unchanged, removed;
    // The old list is P1, P2 and the new one P1, P3, P4. P4 lands in none of the three lists,
    // because only joined pools are sorted.
    ASSERT_TRUE(store.updatePeerAdvertisement(kM, {pool(kP1, "one"), pool(kP3, "three"), pool(kP4, "four")}, added,
                                              unchanged, removed))
        << store.getLastError();
    EXPECT_EQ(added, std::list<VaultRingID>{kP3});
    EXPECT_EQ(unchanged, std::list<VaultRingID>{kP1});
    EXPECT_EQ(removed, std::list<VaultRingID>{kP2});
    // The peer rows left are the unchanged pools plus the added ones; P2's row is gone.
    EXPECT_EQ(peersOf(kM), (std::list<VaultRingID>{kP1, kP3}));
}

TEST_F(VaultringRegistryStoreTest, AnOldAdvertisementWithoutPeerRowIsTheBadCase) {
    join(kP1, "one");
    advertise(kM, {pool(kP1, "one")});
    zarv::test::TraceCapture trace;
    std::list<VaultRingID> added, unchanged, removed;
    // P1 was advertised before, has no Peers row and is absent from the new, empty list. The call
    // still succeeds, and the trace is the only sign of the mismatch.
    ASSERT_TRUE(store.updatePeerAdvertisement(kM, {}, added, unchanged, removed));
    EXPECT_TRUE(added.empty() && unchanged.empty() && removed.empty());
    EXPECT_TRUE(trace.contains("Hit bad case for peer detection - oldPeer && !existingPeer && !newPeer for VR " +
                               kP1.toString()));
}

// The ID alone decides: another name does not make it another pool, and the store reports the
// constraint instead of overwriting.
TEST_F(VaultringRegistryStoreTest, AddingAPoolTwiceFails) {
    join(kP1, "one");
    zarv::VaultringCredentials again;
    again.ID = kP1;
    again.name = "again";
    EXPECT_FALSE(store.addVaultring(again));
    EXPECT_NE(store.getLastError().find("UNIQUE"), std::string::npos) << store.getLastError();
}

} // namespace
