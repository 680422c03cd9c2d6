// The chunk-data stores in the ring and node databases that the managers
// create, and their part in removing a storage node.

#include "RingTestSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/SchemaVersion.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/LocalDataStore.h"
#include "datastore/ring/P2PDHTDBConnectionMgr.h"
#include "datastore/ring/ProducedDataLocationStore.h"

#include <algorithm>

using zarv::test::chunkID;
using zarv::data::StorageNode;
using zarv::data::StorageNodeStore;

using namespace Poco::Data::Keywords;

namespace {

// "name version" of the tables, in the order they were made.
std::vector<std::string> tablesInCreationOrder(Poco::Data::Session& session, const std::vector<std::string>& names) {
    std::vector<std::string> all;
    // SQLite gives each new row of sqlite_master a higher rowid, so sorting by it yields creation
    // order; without the ORDER BY the order would be unspecified.
    session << "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", into(all), now;
    std::vector<std::string> listed;
    for (const std::string& name : all) {
        // Tables outside the asked names are skipped, so an additional table doesn't disturb the
        // comparison, while a missing one shows up as a shorter list.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            listed.push_back(name + " " + std::to_string(zarv::data::getSchemaVersion(name, session)));
        }
    }
    return listed;
}

TEST(RingDataTablesTest, NewRingAndMetadataNodeDatabasesHoldTheChunkTablesAtTheirVersions) {
    const zarv::VaultRingID pool = zarv::test::newVaultRingID();
    ASSERT_TRUE(zarv::data::P2PDHTDBConnectionMgr::instance()->createDatabase(pool, pool));
    Poco::Data::Session ring = zarv::data::getP2PDHTSession(pool);
    // The version of this table is read from the database itself, so the test pins its presence
    // and its place at the end of the list, but not its number.
    const std::string scheduleItems =
        "TaskScheduleItem " + std::to_string(zarv::data::getSchemaVersion("TaskScheduleItem", ring));
    // The comparison is between vectors, so the order of these entries counts as much as the
    // versions: a table made earlier or later than listed here fails the test.
    const std::vector<std::string> expected{"StorageNodeHistory 2",
                                            "LocalHistory 1",
                                            "StorageDataLocation 3",
                                            "StorageDataLocationHashCache 1",
                                            "PendingData 6",
                                            "PendingDeleteRequests 3",
                                            "Sharing 2",
                                            "Usernames 1",
                                            "ReplicateInfo 4",
                                            "StorageDestinations 4",
                                            "LocalData 1",
                                            "LocalDataHashCache 1",
                                            "AlertDate 2",
                                            "AlertText 2",
                                            "ProducedDataLocation 3",
                                            "ProducedDataLocationHashCache 3",
                                            scheduleItems};
    std::vector<std::string> names;
    for (const std::string& entry : expected) {
        // The part before the space is the table name: "PendingData 6" gives "PendingData".
        names.push_back(entry.substr(0, entry.find(' ')));
    }
    EXPECT_EQ(expected, tablesInCreationOrder(ring, names));
    // The listing above is filtered to the expected names and would not reveal this table, so its
    // absence needs a check of its own. Version 0 means that none is recorded.
    EXPECT_EQ(0, zarv::data::getSchemaVersion("PendingTarget", ring));

    StorageNode meta;
    ASSERT_TRUE(StorageNodeStore(&ring).getLocalMetaStoreNode(meta));
    EXPECT_EQ(zarv::data::dataFolderDatabasePath(pool.toString() + "_meta"), meta.databaseFilePath);
    // With false a missing file is an error rather than a reason to create one, so this also shows
    // that creating the ring already made the node's database.
    Poco::Data::Session node = zarv::data::getDataStorageSession(pool, meta, false);
    EXPECT_EQ((std::vector<std::string>{"KeyValue 1", "StoredData 3", "StoredDataOwner 2",
                                        "StoredDataOwnerHashCache 2"}),
              tablesInCreationOrder(node, {"KeyValue", "StoredData", "StoredDataOwner", "StoredDataOwnerHashCache"}));
}

class StorageNodeRemovalTest : public zarv::test::RingFixture {};

TEST_F(StorageNodeRemovalTest, DeletingANodeRemovesItsChunkRowsAndDigests) {
    const zarv::MachineID owner = newMachineID();
    // Both nodes belong to one machine and hold the same chunk, so only storageNodeGUID tells
    // their rows apart. A removal that matched on the chunk would take the rows of "kept" too.
    for (const char* guid : {"gone", "kept"}) {
        addNode(node(guid, owner));
        zarv::data::LocalData local;
        local.dhtID = chunkID(1);
        local.type = zarv::ChunkTypeData;
        local.storageNodeGUID = guid;
        ASSERT_TRUE(zarv::data::LocalDataStore(&session).addLocalData(local));
        // This digest row is inserted by hand, with its values in column order, so a changed
        // column list of LocalDataHashCache breaks this statement.
        session << "INSERT INTO LocalDataHashCache VALUES ('m', ?, 0, 'h')", bind(std::string(guid)), now;
        zarv::data::ProducedDataLocation produced;
        produced.DHT_ID = chunkID(1);
        produced.type = zarv::ChunkTypeData;
        produced.originID = "o";
        produced.storageNodeGUID = guid;
        zarv::data::ProducedDataLocationStore locations(&session);
        ASSERT_TRUE(locations.addLocation(produced));
        std::int32_t n = 0;
        std::string hash;
        // No row of ProducedDataLocationHashCache is inserted by hand here. The count of 1
        // expected for "kept" below depends on the store having cached the digest by now; its
        // value doesn't matter.
        ASSERT_TRUE(locations.getLocationDigest(guid, n, hash));
    }
    StorageNodeStore nodes(&session);
    ASSERT_TRUE(nodes.deleteStorageNode("gone")) << nodes.getLastError();
    for (const char* table : {"LocalData", "LocalDataHashCache", "ProducedDataLocation",
                              "ProducedDataLocationHashCache"}) {
        EXPECT_EQ(0, count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE storageNodeGUID = 'gone'"))
            << table;
        // The untouched node is counted as well, since emptying the whole table would also satisfy
        // the check for "gone".
        EXPECT_EQ(1, count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE storageNodeGUID = 'kept'"))
            << table;
    }
}

TEST_F(StorageNodeRemovalTest, AFailedChunkRowRemovalKeepsTheNode) {
    addNode(node("n", newMachineID()));
    // Without this table the removal of the node's chunk rows fails in the middle. The StorageNode
    // row must survive that, so that the node is still known and its removal can be repeated.
    session << "DROP TABLE ProducedDataLocation", now;
    EXPECT_FALSE(StorageNodeStore(&session).deleteStorageNode("n"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM StorageNode WHERE storageNodeGUID = 'n'"));
}

} // namespace
