/*
 * Checks which chunk locations StoredDataLocationStore keeps for each storage node and when it
 * discards a node's cached digest. Asking for a digest leaves a row in
 * StorageDataLocationHashCache, so the tests ask first, change the locations, and then look at
 * either the cache row or a newly requested count. Trimming, replacing and removing must all drop
 * the digests of the nodes whose rows change, or a stale count would be returned. Preparing the
 * tables empties both of them.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/StoredDataLocationStore.h"

#include <Poco/Exception.h>

using zarv::DHTID;
using zarv::test::chunkID;
using zarv::data::StoredDataLocation;
using zarv::data::StoredDataLocationStore;

using namespace Poco::Data::Keywords;

namespace {

class StoredDataLocationStoreTest : public zarv::test::RingFixture {
protected:
    static StoredDataLocation location(unsigned id, const std::string& nodeGUID,
                                       zarv::ChunkType type = zarv::ChunkTypeData) {
        StoredDataLocation l;
        l.DHT_ID = chunkID(id);
        l.storageNodeGUID = nodeGUID;
        l.type = type;
        return l;
    }

    void add(const std::string& nodeGUID, const std::vector<StoredDataLocation>& locations) {
        StoredDataLocationStore store(&session);
        // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with
        // its next line.
        ASSERT_TRUE(store.addLocations(nodeGUID, locations)) << store.getLastError();
    }

    // Besides returning the count, this fills the node's cache row, and some tests call it just
    // for that.
    std::int32_t digestCount(const std::string& nodeGUID) {
        StoredDataLocationStore store(&session);
        std::int32_t n = -1;
        std::string hash;
        EXPECT_TRUE(store.getLocationDigest(nodeGUID, n, hash)) << store.getLastError();
        return n;
    }

    // Keeps the order in which the store returns the rows, and the trimming test compares that
    // order as well.
    std::vector<DHTID> ids() {
        std::vector<StoredDataLocation> rows;
        EXPECT_TRUE(StoredDataLocationStore(&session).getAllLocations(rows));
        std::vector<DHTID> list;
        for (const StoredDataLocation& row : rows) {
            list.push_back(row.DHT_ID);
        }
        return list;
    }

    // Looks at the cache table directly, since asking for the digest would create the very row
    // whose absence is being checked.
    int cacheRows(const std::string& nodeGUID) {
        return count("SELECT COUNT(*) FROM StorageDataLocationHashCache WHERE storageNodeGUID = '" + nodeGUID + "'");
    }
};

TEST_F(StoredDataLocationStoreTest, EveryPreparationStartsWithEmptyTables) {
    add("n1", {location(1, "n1")});
    digestCount("n1");
    ASSERT_TRUE(zarv::data::createP2PDHTTables(session));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StorageDataLocation"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StorageDataLocationHashCache"));
}

TEST_F(StoredDataLocationStoreTest, TheTablesStartAtTheirVersionsAndAnUpgradeDropsTheOldRows) {
    EXPECT_EQ(3, zarv::data::getSchemaVersion("StorageDataLocation", session));
    EXPECT_EQ(1, zarv::data::getSchemaVersion("StorageDataLocationHashCache", session));
    // sqlite_master keeps the text of the CREATE statement, so a LIKE on it shows whether a column
    // belongs to the table.
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'StorageDataLocation' AND sql LIKE '%storageNodeGUID%'"));

    // Builds the version 2 layout, which names a machine where version 3 names a storage node. The
    // upgrade does not carry the old row over, it ends with an empty table in the new layout.
    session << "DROP TABLE StorageDataLocation", now;
    session << "CREATE TABLE StorageDataLocation (DHT_ID TEXT NOT NULL, machineID TEXT NOT NULL, type INT NOT NULL, "
               "timestamp INT NOT NULL DEFAULT (strftime('%s','now')), UNIQUE(DHT_ID, machineID))",
        now;
    session << "INSERT INTO StorageDataLocation (DHT_ID, machineID, type) VALUES ('a', 'm', 0)", now;
    ASSERT_TRUE(zarv::data::setSchemaVersion(2, "StorageDataLocation", session));
    StoredDataLocationStore store(&session);
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(3, zarv::data::getSchemaVersion("StorageDataLocation", session));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StorageDataLocation"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'StorageDataLocation' AND sql LIKE '%machineID%'"));
    // A table name that the store does not manage raises an exception and does not yield a
    // version.
    EXPECT_THROW(store.getLatestVersion("Other"), Poco::Exception);
}

// Both ends of the range are kept. From 0x100 to 0x200 the rows 0x50 of n1 and 0x300 of n2 go, so
// both digests are cleared. From 0x200 to 0x100 the range wraps around the ring and only 0x150 of
// n1 falls in the gap. Equal ends mean the full ring, so nothing is lost and both digests stay.
TEST_F(StoredDataLocationStoreTest, TrimmingKeepsTheClosedRangeAndClearsTheDigestsOfNodesThatLostRows) {
    struct Case {
        unsigned first, last;
        std::vector<unsigned> kept;
        bool n1Cleared, n2Cleared;
    };
    for (const Case& c : {Case{0x100, 0x200, {0x100, 0x150, 0x200}, true, true},
                          Case{0x200, 0x100, {0x50, 0x100, 0x200, 0x300}, true, false},
                          Case{0x150, 0x150, {0x50, 0x100, 0x150, 0x200, 0x300}, false, false}}) {
        // The cases share one database, so each one starts by removing the rows and digests of the
        // one before.
        session << "DELETE FROM StorageDataLocation", now;
        session << "DELETE FROM StorageDataLocationHashCache", now;
        add("n1", {location(0x50, "n1"), location(0x100, "n1"), location(0x150, "n1"), location(0x200, "n1")});
        add("n2", {location(0x300, "n2")});
        // Both digests must be cached before the trim, otherwise a missing cache row would prove
        // nothing.
        digestCount("n1");
        digestCount("n2");
        StoredDataLocationStore store(&session);
        ASSERT_TRUE(store.trimToRange(chunkID(c.first), chunkID(c.last))) << store.getLastError();
        std::vector<DHTID> expected;
        for (unsigned id : c.kept) {
            expected.push_back(chunkID(id));
        }
        EXPECT_EQ(expected, ids()) << c.first << " " << c.last;
        EXPECT_EQ(c.n1Cleared ? 0 : 1, cacheRows("n1")) << c.first << " " << c.last;
        EXPECT_EQ(c.n2Cleared ? 0 : 1, cacheRows("n2")) << c.first << " " << c.last;
    }
}

TEST_F(StoredDataLocationStoreTest, OneRowPerIdNodeAndTypeAndChangesRefreshTheDigest) {
    // The first two entries are identical and collapse into one row, while the backup type counts
    // on its own, which gives 2. Each later change is followed by a new digest, so a cached count
    // that outlived the change would show up as a wrong number.
    add("n1", {location(1, "n1"), location(1, "n1"), location(1, "n1", zarv::ChunkTypeBackupDatabase)});
    EXPECT_EQ(2, digestCount("n1"));
    StoredDataLocationStore store(&session);
    ASSERT_TRUE(store.removeLocation(chunkID(1), zarv::ChunkTypeBackupDatabase, "n1"));
    EXPECT_EQ(1, digestCount("n1"));
    ASSERT_TRUE(store.replaceLocations("n1", {location(2, "n1"), location(3, "n1")}));
    EXPECT_EQ(2, digestCount("n1"));
    std::vector<StoredDataLocation> rows;
    ASSERT_TRUE(store.getLocations(chunkID(3), zarv::ChunkTypeData, rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_TRUE(rows[0].isValid);
    EXPECT_EQ("n1", rows[0].storageNodeGUID);
}

// Poco refuses to bind an empty collection, so an empty vector cannot be used to clear a node. The
// failed replacement also must not cost the node the rows it already had.
TEST_F(StoredDataLocationStoreTest, AnEmptyVectorFailsAndTheNodeKeepsItsRows) {
    add("n1", {location(1, "n1")});
    StoredDataLocationStore store(&session);
    EXPECT_FALSE(store.addLocations("n1", {}));
    EXPECT_EQ("It is illegal to bind to an empty data collection", store.getLastError());
    EXPECT_FALSE(store.replaceLocations("n1", {}));
    EXPECT_EQ(1u, ids().size());
}

TEST_F(StoredDataLocationStoreTest, RemovingAMachineClearsItsNodesRowsAndDigests) {
    const zarv::MachineID gone = newMachineID();
    // Location rows carry only a node GUID, so these node rows are what links them to the machine
    // being removed.
    addNode(node("g1", gone));
    addNode(node("g2", gone));
    addNode(node("k1", newMachineID()));
    for (const char* guid : {"g1", "g2", "k1"}) {
        // The three nodes hold the same chunk, so only the node can decide which row survives.
        add(guid, {location(1, guid)});
        digestCount(guid);
    }
    ASSERT_TRUE(StoredDataLocationStore(&session).removeMachine(gone));
    EXPECT_EQ(std::vector<DHTID>{chunkID(1)}, ids());
    EXPECT_EQ(0, cacheRows("g1"));
    EXPECT_EQ(0, cacheRows("g2"));
    EXPECT_EQ(1, cacheRows("k1"));
}

} // namespace
