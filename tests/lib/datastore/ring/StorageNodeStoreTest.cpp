/*
 * Exercises StorageNodeStore on a real SQLite database: the upgrade of an old table, the repair of
 * a moved metadata path, the status changes of nodes and the way reads report a missing row. Two
 * upgrade tests open their own session and build the schema by hand, while the fixture tests share
 * the inherited session. Store objects are short-lived wrappers around that session, so all
 * lasting state is in the tables and a fresh store sees what an earlier one wrote. In the status
 * tests 0 is usable, 1 excluded and 3 offline.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/RingDatabaseFiles.h"
#include "utils/Folders.h"

#include <Poco/File.h>

#include <fstream>

using zarv::MachineID;
using zarv::data::StorageNode;
using zarv::data::StorageNodeList;
using zarv::data::StorageNodeStore;

using namespace Poco::Data::Keywords;

namespace {

class StorageNodeStoreTest : public zarv::test::RingFixture {
protected:
    const MachineID self = zarv::getMachineID();
    const MachineID other = newMachineID();

    // Reads through a fresh KeyValueStore on the fixture's session, so it sees what the tested
    // code wrote to the same database.
    std::string keyValue(const std::string& key) {
        std::string value;
        zarv::data::KeyValueStore(&session).getValue(key, value, "<none>");
        return value;
    }
};

// A record counts as valid only once it has been filled from a row, while space is assumed
// available, which agrees with the default of 1 that upgraded rows get.
TEST(StorageNodeRecord, ADefaultRecordIsInvalidWithSpaceAvailable) {
    const StorageNode node;
    EXPECT_FALSE(node.isNodeValid);
    EXPECT_TRUE(node.hasSpaceAvailable);
    EXPECT_EQ(0, node.status);
    EXPECT_EQ(0, node.type);
}

TEST(StorageNodeUpgrade, VersionOneRowsReachVersionFiveWithTheColumnDefaults) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
    StorageNodeStore store(&session);
    store.createSchema("StorageNode");
    // The recorded version has to be 1 before initialize() runs, because the upgrade starts from
    // that number and not from the table's actual columns.
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "StorageNode", session));
    session << "INSERT INTO StorageNode (storageNodeGUID, machineVRGUID, user, name, type, capacity, highWatermark, "
               "currentSize, deviceFreeSpace, deviceCapacity, isPrivate, isPortable, avgResponseTime) "
               "VALUES ('n1', 'm', 'u', 'old', 0, 1, 2, 3, 4, 5, 0, 1, 6)",
        now;

    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(5, zarv::data::getSchemaVersion("StorageNode", session));
    // In SQL, joining text with a NULL gives NULL for the whole expression, so volumeID goes
    // through coalesce. The expected "1,0,0,NULL" reads as space available, status 0, last
    // attached status 0 and no volume.
    std::string columns;
    session << "SELECT hasSpaceAvailable || ',' || status || ',' || lastAttachedStatus || ',' || "
               "coalesce(volumeID, 'NULL') FROM StorageNode",
        into(columns), now;
    EXPECT_EQ("1,0,0,NULL", columns);
    StorageNode read;
    ASSERT_TRUE(store.getStorageNode("n1", read));
    EXPECT_TRUE(read.isNodeValid);
    // The NULL volume of an upgraded row arrives in the record as an empty string.
    EXPECT_EQ("", read.volumeID);
    EXPECT_EQ(6, read.avgResponseTime);
    EXPECT_TRUE(read.isPortable);
}

// Asking for the latest version also triggers the path repair. Without a StorageNode table there
// is nothing to repair, so the version is still answered but the repair is not recorded as done.
TEST(StorageNodeUpgrade, TheLatestVersionWithoutTheTableWritesNoMarker) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
    ASSERT_TRUE(zarv::data::KeyValueStore(&session).initialize());
    EXPECT_EQ(5, StorageNodeStore(&session).getLatestVersion("StorageNode"));
    int markers = -1;
    session << "SELECT COUNT(*) FROM KeyValue WHERE Key = 'MetaStorePathUpdated'", into(markers), now;
    EXPECT_EQ(0, markers);
}

// The repair looks for the file name of a stale path in the data folder and, if it is there,
// rewrites the row. The marker in KeyValue then records that this has happened, so it is tied to
// the database and not to a store object.
TEST_F(StorageNodeStoreTest, TheMetaStorePathIsRepairedOnceAndNeverAgain) {
    const zarv::VaultRingID pool = zarv::test::newVaultRingID();
    const std::string fileName = pool.toString() + "_meta.db";
    StorageNode meta = node("meta", self, 0, StorageNode::MetaStoreNode);
    meta.databaseFilePath = zarv::test::CatalogTestProcess::folders->root() + "/moved-away/" + fileName;
    addNode(meta);
    const std::string inDataFolder = zarv::data::metaStoreDatabasePath(pool);
    // The file only has to exist, its content is not a database. The temporary stream closes at
    // the end of the statement, so the file is on disk before the repair looks for it.
    std::ofstream(inDataFolder) << "x";

    EXPECT_EQ(5, StorageNodeStore(&session).getLatestVersion("StorageNode"));
    StorageNode read;
    ASSERT_TRUE(StorageNodeStore(&session).getStorageNode("meta", read));
    EXPECT_EQ(inDataFolder, read.databaseFilePath);
    EXPECT_EQ("true", keyValue("MetaStorePathUpdated"));

    // With the file gone and the marker set, preparing the tables once more has to leave the
    // repaired path as it is.
    Poco::File(inDataFolder).remove();
    ASSERT_TRUE(zarv::data::createP2PDHTTables(session));
    StorageNode again;
    ASSERT_TRUE(StorageNodeStore(&session).getStorageNode("meta", again));
    EXPECT_EQ(inDataFolder, again.databaseFilePath);
}

// Detaching must match both the volume and this machine: "elsewhere" fails the first test and
// "remote" the second, so both stay at 0. The two matching nodes start from different statuses,
// which shows that attaching brings back a value kept for each row and not a fixed one.
TEST_F(StorageNodeStoreTest, DetachThenAttachRestoresEachStatus) {
    StorageNode usable = node("usable", self, 0);
    StorageNode excluded = node("excluded", self, 1);
    StorageNode elsewhere = node("elsewhere", self, 0);
    StorageNode remote = node("remote", other, 0);
    usable.volumeID = excluded.volumeID = remote.volumeID = "VOL";
    elsewhere.volumeID = "OTHER";
    for (const StorageNode& n : {usable, excluded, elsewhere, remote}) {
        addNode(n);
    }
    StorageNodeStore store(&session);
    bool found = false;
    ASSERT_TRUE(store.volumeDetached("VOL", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(3, statusOf("usable"));
    EXPECT_EQ(3, statusOf("excluded"));
    EXPECT_EQ(0, statusOf("elsewhere"));
    EXPECT_EQ(0, statusOf("remote"));

    ASSERT_TRUE(store.volumeAttached("VOL", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(0, statusOf("usable"));
    EXPECT_EQ(1, statusOf("excluded"));

    // A volume without nodes is no error. The call succeeds and only the flag tells that nothing
    // matched.
    ASSERT_TRUE(store.volumeDetached("NONE", found));
    EXPECT_FALSE(found);
}

// Marking a whole machine offline does not save the current status, so restoring falls back to the
// 0 already in lastAttachedStatus. Excluding a node and then taking it offline does keep the 1,
// and restoring returns it.
TEST_F(StorageNodeStoreTest, RestoreAfterAMachineWentOfflineGivesTheKeptStatus) {
    addNode(node("n", other, 1));
    StorageNodeStore store(&session);
    ASSERT_TRUE(store.markMachineNodesOffline(other));
    EXPECT_EQ(3, statusOf("n"));
    ASSERT_TRUE(store.restoreStatus("n"));
    EXPECT_EQ(0, statusOf("n")); // lastAttachedStatus, not the 1 it had

    ASSERT_TRUE(store.excludeStorageNode("n"));
    ASSERT_TRUE(store.markOffline("n"));
    EXPECT_EQ(3, statusOf("n"));
    ASSERT_TRUE(store.restoreStatus("n"));
    EXPECT_EQ(1, statusOf("n"));
}

// Of the four rows, "excluded" drops out by status and "meta" by type, which leaves the usable and
// the offline node.
TEST_F(StorageNodeStoreTest, TheCountIncludesOfflineAndExcludesExcludedNodes) {
    addNode(node("usable", self, 0));
    addNode(node("offline", other, 3));
    addNode(node("excluded", self, 1));
    addNode(node("meta", self, 0, StorageNode::MetaStoreNode));
    std::int32_t count = -1;
    ASSERT_TRUE(StorageNodeStore(&session).getStorageNodeCount(StorageNode::DataNode, count));
    EXPECT_EQ(2, count);
}

TEST_F(StorageNodeStoreTest, ListReadsAppendAndSingleReadsKeepTheRecordWithoutARow) {
    addNode(node("mine", self, 0));
    addNode(node("theirs", other, 0));
    StorageNodeStore store(&session);
    StorageNodeList nodes{node("earlier", other)};
    ASSERT_TRUE(store.getLocalStorageNodes(nodes));
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ("earlier", nodes[0].storageNodeGUID);
    EXPECT_EQ("mine", nodes[1].storageNodeGUID);
    EXPECT_TRUE(nodes[1].isNodeValid);
    EXPECT_EQ(self, nodes[1].machineVRGUID);

    // A missing row is not a failure, so callers have to look at isNodeValid and not at the return
    // value.
    StorageNode kept = node("kept", other);
    ASSERT_TRUE(store.getStorageNode("unknown", kept));
    EXPECT_EQ("kept", kept.storageNodeGUID);
    EXPECT_FALSE(kept.isNodeValid);
}

TEST_F(StorageNodeStoreTest, ASingleReadOfTwoRowsFails) {
    // CREATE TABLE AS SELECT copies columns and rows but no constraints, which is the way to get
    // two rows with one GUID past the table's uniqueness rule.
    session << "ALTER TABLE StorageNode RENAME TO Unconstrained", now;
    session << "CREATE TABLE StorageNode AS SELECT * FROM Unconstrained", now;
    addNode(node("twice", other));
    addNode(node("twice", other));
    StorageNodeStore store(&session);
    StorageNode read;
    EXPECT_FALSE(store.getStorageNode("twice", read));
    // This text comes from Poco, which refuses to extract a second row into a single value.
    EXPECT_EQ("value already extracted", store.getLastError());
}

TEST_F(StorageNodeStoreTest, ADuplicateGuidIsRefused) {
    addNode(node("n", self));
    StorageNodeStore store(&session);
    // The second node belongs to another machine, so the GUID alone decides, and adding never
    // overwrites.
    EXPECT_FALSE(store.addStorageNode(node("n", other)));
    EXPECT_FALSE(store.getLastError().empty());
}

} // namespace
