/*
 * Checks the records that say how many copies of a chunk are wanted and how many exist, together
 * with the storage destinations tied to each record by its row id. The collect calls compare these
 * records with the nodes and with the known chunk locations and fill a work list, which
 * takeReplicationTargets() then empties in batches. The fixture therefore also writes StorageNode
 * and ProducedDataLocation rows. Other tests cover the table upgrade, counting times and changes
 * to the destinations.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/ProducedDataLocationStore.h"
#include "datastore/ring/replication/ReplicateInfoStore.h"

#include <Poco/Timespan.h>

using zarv::test::chunkID;
using zarv::data::ReplicateInfo;
using zarv::data::ReplicateInfoStore;

using namespace Poco::Data::Keywords;

namespace {

const zarv::UserID kOwner("00000003-0003-0003-0003-000000000003");
const zarv::UserID kOther("00000004-0004-0004-0004-000000000004");

class ReplicateInfoStoreTest : public zarv::test::RingFixture {
protected:
    static ReplicateInfo info(unsigned id, std::int32_t required = 3, double current = 0,
                              const zarv::UserID& user = kOwner) {
        ReplicateInfo r;
        r.dhtID = chunkID(id);
        r.chunkType = zarv::ChunkTypeData;
        r.originID = "o";
        r.userID = user;
        r.replicationCountRequired = required;
        r.replicationCountCurrent = current;
        r.lastReplicationCountUpdate = Poco::DateTime();
        return r;
    }

    void add(const ReplicateInfo& r, const std::vector<std::string>& destinations = {}) {
        ASSERT_TRUE(store.addReplicateInfo(r, destinations)) << store.getLastError();
    }

    // A usable node unless changed: data node, status 0, space available, public.
    void addUsableNode(const std::string& guid, int type = 0, int status = 0, int space = 1, int isPrivate = 0,
                       const zarv::UserID& user = kOwner) {
        addNode(node(guid, machineID));
        // Sets the columns that decide whether a node is eligible by SQL, so a test can switch off
        // one property and leave the rest usable.
        session << "UPDATE StorageNode SET type = ?, status = ?, hasSpaceAvailable = ?, isPrivate = ?, user = ? WHERE "
                   "storageNodeGUID = ?",
            bind(type), bind(status), bind(space), bind(isPrivate), bind(user.toString()), bind(guid), now;
    }

    void holds(const std::string& guid, unsigned id) {
        zarv::data::ProducedDataLocation l;
        l.DHT_ID = chunkID(id);
        l.type = zarv::ChunkTypeData;
        l.originID = "o";
        l.storageNodeGUID = guid;
        zarv::data::ProducedDataLocationStore locations(&session);
        ASSERT_TRUE(locations.addLocation(l)) << locations.getLastError();
    }

    // Gives an empty list both for a record without destinations and for a chunk without a record,
    // since the lookup succeeds in either case.
    std::vector<std::string> destinations(unsigned id) {
        ReplicateInfo r;
        std::vector<std::string> guids;
        EXPECT_TRUE(store.getReplicateInfo(chunkID(id), zarv::ChunkTypeData, "o", kOwner, r, guids));
        return guids;
    }

    std::vector<std::string> takeAll() {
        std::list<ReplicateInfo> taken;
        // The limit is far above what these tests store, so one call drains the list. Callers
        // compare the ids in order.
        EXPECT_TRUE(store.takeReplicationTargets(1000, taken)) << store.getLastError();
        std::vector<std::string> ids;
        for (const ReplicateInfo& r : taken) {
            ids.push_back(r.dhtID.str());
        }
        return ids;
    }

    zarv::MachineID machineID = newMachineID();
    ReplicateInfoStore store{&session};
};

TEST_F(ReplicateInfoStoreTest, ANewDatabaseHasTheRowIDAsIntegerPrimaryKey) {
    EXPECT_EQ(zarv::data::getSchemaVersion("ReplicateInfo", session), 4);
    EXPECT_EQ(zarv::data::getSchemaVersion("StorageDestinations", session), 4);
    // Declared like this, the column is the table's real row id in SQLite. StorageDestinations.id
    // refers to it, so it has to be a stored column that a rebuild of the table can carry over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ReplicateInfo' AND sql LIKE "
                    "'%(rowID INTEGER PRIMARY KEY,%'"),
              1);
}

// The old layout has no rowID column, only SQLite's implicit one. The ids 7 and 42 leave gaps on
// purpose: a copy that let SQLite number the rows again would give 1 and 2, and the destination
// stored under 42 would lose its record.
TEST_F(ReplicateInfoStoreTest, UpgradingAVersionTwoTableKeepsEveryRowID) {
    session << "DROP TABLE ReplicateInfo", now;
    session << "CREATE TABLE ReplicateInfo (dhtID TEXT NOT NULL, chunkType INT NOT NULL, originID TEXT NOT NULL, "
               "userID TEXT NOT NULL, replicationCountRequired INT NOT NULL, replicationCountCurrent REAL NOT NULL "
               "DEFAULT 0, lastReplicationCountUpdate INT NOT NULL DEFAULT 0, UNIQUE(dhtID, chunkType, originID))",
        now;
    session << "INSERT INTO ReplicateInfo(rowid, dhtID, chunkType, originID, userID, replicationCountRequired) VALUES "
               "(7, ?, 0, 'o', ?, 3), (42, ?, 0, 'o', ?, 3)",
        bind(chunkID(1).str()), bind(kOwner.toString()), bind(chunkID(2).str()), bind(kOwner.toString()),
        now;
    session << "INSERT INTO StorageDestinations(id, storageNodeGUID) VALUES (42, 'n2')", now;
    session << "UPDATE SchemaVersion SET version = 2 WHERE tableName = 'ReplicateInfo'", now;

    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(count("SELECT rowID FROM ReplicateInfo WHERE dhtID = '" + chunkID(2).str() + "'"), 42);
    EXPECT_EQ(destinations(2), std::vector<std::string>{"n2"});
    EXPECT_TRUE(destinations(1).empty());
}

TEST_F(ReplicateInfoStoreTest, ARecordReadsBackWithItsDestinationsAndAnUnknownOneStaysInvalid) {
    ReplicateInfo stored = info(1, 3, 1.5);
    add(stored, {"a", "b"});
    ReplicateInfo read;
    // The output starts with a leftover entry, which must be replaced and not added to.
    std::vector<std::string> guids{"stale"};
    ASSERT_TRUE(store.getReplicateInfo(chunkID(1), zarv::ChunkTypeData, "o", kOwner, read, guids));
    EXPECT_TRUE(read.isValid);
    EXPECT_EQ(read.replicationCountRequired, 3);
    EXPECT_DOUBLE_EQ(read.replicationCountCurrent, 1.5);
    EXPECT_EQ(guids, (std::vector<std::string>{"a", "b"}));

    ReplicateInfo missing;
    ASSERT_TRUE(store.getReplicateInfo(chunkID(2), zarv::ChunkTypeData, "o", kOwner, missing, guids));
    EXPECT_FALSE(missing.isValid);
    EXPECT_TRUE(guids.empty());

    EXPECT_FALSE(store.addReplicateInfo(info(1), {}));
    EXPECT_NE(store.getLastError().find("UNIQUE"), std::string::npos) << store.getLastError();
}

// The record starts an hour old, and the first limit is one minute ago. Setting the current count
// also stamps the time, so the record is no longer stale; without the stamp it would be listed.
// With a limit one second ahead it shows up again, carrying both new counts.
TEST_F(ReplicateInfoStoreTest, ACountedRecordIsStaleOnlyFromItsCountingTime) {
    ReplicateInfo r = info(1);
    r.lastReplicationCountUpdate = Poco::DateTime() + Poco::Timespan(-3600, 0);
    add(r);
    const Poco::DateTime before = Poco::DateTime() + Poco::Timespan(-60, 0);
    ASSERT_TRUE(store.setReplicationCountCurrent(chunkID(1), zarv::ChunkTypeData, "o", kOwner, 2.5f));
    ASSERT_TRUE(store.setReplicationCountRequired(chunkID(1), zarv::ChunkTypeData, "o", kOwner, 4));

    std::list<ReplicateInfo> stale;
    ASSERT_TRUE(store.getStaleReplicateInfo(before, 10, stale));
    EXPECT_TRUE(stale.empty());
    ASSERT_TRUE(store.getStaleReplicateInfo(Poco::DateTime() + Poco::Timespan(1, 0), 10, stale));
    ASSERT_EQ(stale.size(), 1u);
    // 2.5 has an exact binary form, so passing it as a float loses nothing.
    EXPECT_DOUBLE_EQ(stale.front().replicationCountCurrent, 2.5);
    EXPECT_EQ(stale.front().replicationCountRequired, 4);
}

TEST_F(ReplicateInfoStoreTest, AFutureCountingTimeIsResetToZero) {
    ReplicateInfo future = info(1);
    future.lastReplicationCountUpdate = Poco::DateTime() + Poco::Timespan(30, 0, 0, 0, 0);
    add(future);
    add(info(2));
    // A time 30 days ahead would keep the record from looking stale until then; at 0 it is older
    // than any present limit. The record with a normal time must keep it.
    ASSERT_TRUE(store.resetFutureUpdateTimes());
    EXPECT_EQ(count("SELECT lastReplicationCountUpdate FROM ReplicateInfo WHERE dhtID = '" + chunkID(1).str() +
                    "'"),
              0);
    EXPECT_GT(count("SELECT lastReplicationCountUpdate FROM ReplicateInfo WHERE dhtID = '" + chunkID(2).str() +
                    "'"),
              0);
}

TEST_F(ReplicateInfoStoreTest, DestinationsChangeOnlyByTheirDifference) {
    add(info(1), {"A", "B"});
    const int rowOfB = count("SELECT rowid FROM StorageDestinations WHERE storageNodeGUID = 'B'");
    ASSERT_TRUE(store.setStorageDestinations(info(1), {"B", "C"})) << store.getLastError();
    EXPECT_EQ(destinations(1), (std::vector<std::string>{"B", "C"}));
    // An unchanged row id shows that B was left in place, and not deleted and inserted again with
    // the new set.
    EXPECT_EQ(count("SELECT rowid FROM StorageDestinations WHERE storageNodeGUID = 'B'"), rowOfB);

    // The second D breaks uniqueness, and the whole change is undone: neither the first D nor the
    // removal of B and C remains.
    EXPECT_FALSE(store.setStorageDestinations(info(1), {"D", "D"}));
    EXPECT_EQ(destinations(1), (std::vector<std::string>{"B", "C"}));
}

TEST_F(ReplicateInfoStoreTest, DestinationsOfAChunkWithoutRecordAreRefused) {
    EXPECT_FALSE(store.setStorageDestinations(info(9), {"A"}));
    EXPECT_EQ(store.getLastError(), "no replication record for this chunk");
    EXPECT_EQ(count("SELECT COUNT(*) FROM StorageDestinations"), 0);
}

TEST_F(ReplicateInfoStoreTest, ARemovedRecordTakesItsDestinationsAlong) {
    add(info(1));
    add(info(2), {"A"});
    ASSERT_TRUE(store.removeReplicateInfo(chunkID(2), zarv::ChunkTypeData, "o", kOwner));
    EXPECT_EQ(count("SELECT COUNT(*) FROM StorageDestinations"), 0);
    // Record 2 had the highest row id, so SQLite gives the same id to the next insert. Had the
    // destination A been left behind, it would now belong to record 3.
    add(info(3)); // takes the freed row id
    EXPECT_TRUE(destinations(3).empty());
}

// A record is collected when its current count is below the required one and some node that its
// user may use lacks the chunk. Record 2 qualifies, as 2.5 < 3 and "usable" lacks it, and so does
// record 5 through "theirs". Record 4 guards the private rule: "mine" doesn't hold it, so counting
// another user's private node would collect it.
TEST_F(ReplicateInfoStoreTest, UnderReplicatedRecordsNeedAnEligibleNodeNotHoldingTheChunk) {
    addUsableNode("usable");
    // This node and the next two each fail one condition: type, status or space. They hold no
    // chunk, so wrongly accepting any of them would bring records 1 and 4 into the list.
    addUsableNode("meta", 1);
    addUsableNode("offline", 0, 2);
    addUsableNode("full", 0, 0, 0);
    addUsableNode("mine", 0, 0, 1, 1, kOwner);
    addUsableNode("theirs", 0, 0, 1, 1, kOther);
    add(info(1, 3, 2.5));                // held by every eligible node
    add(info(2, 3, 2.5));                // "usable" does not hold it
    add(info(3, 3, 3));                  // enough copies
    add(info(4, 3, 0, kOther));          // only "theirs" and "usable" count; both hold it
    add(info(5, 3, 0, kOther));          // "mine" is not for this user; "theirs" lacks it
    for (const char* guid : {"usable", "mine"}) {
        holds(guid, 1);
    }
    holds("mine", 2);
    for (const char* guid : {"usable", "theirs"}) {
        holds(guid, 4);
    }
    holds("usable", 5);

    ASSERT_TRUE(store.collectUnderReplicated()) << store.getLastError();
    EXPECT_EQ(takeAll(), (std::vector<std::string>{chunkID(2).str(), chunkID(5).str()}));
}

// Here the destination decides, not the counts. Record 1 already has 3 of 3 copies but is
// collected, as "usable" doesn't hold it yet. Record 2 has 0 copies but just an offline
// destination, and the destination of record 3 already holds the chunk.
TEST_F(ReplicateInfoStoreTest, RecordsWithAnEligibleDestinationAreCollectedWhateverTheirCounts) {
    addUsableNode("usable");
    addUsableNode("offline", 0, 2);
    add(info(1, 3, 3), {"usable"});
    add(info(2, 3, 0), {"offline"});
    add(info(3, 3, 0), {"usable"});
    holds("usable", 3);
    ASSERT_TRUE(store.collectForDestinations()) << store.getLastError();
    EXPECT_EQ(takeAll(), std::vector<std::string>{chunkID(1).str()});
}

TEST_F(ReplicateInfoStoreTest, TheWorkListIsTakenInBatches) {
    std::list<ReplicateInfo> taken;
    // The work list is a table that a collect call creates, so taking from it before any collect
    // is an error, not an empty result.
    EXPECT_FALSE(store.takeReplicationTargets(2, taken));
    EXPECT_NE(store.getLastError().find("no such table"), std::string::npos) << store.getLastError();

    addUsableNode("usable");
    for (unsigned id : {1u, 2u, 3u}) {
        add(info(id));
    }
    ASSERT_TRUE(store.collectUnderReplicated());
    // Three collected records with a limit of 2 give batches of 2, 1 and 0. What was taken is off
    // the list, and an empty list is still a success, so a caller can loop until nothing comes.
    for (std::size_t expected : {2u, 1u, 0u}) {
        taken.clear();
        ASSERT_TRUE(store.takeReplicationTargets(2, taken)) << store.getLastError();
        EXPECT_EQ(taken.size(), expected);
    }
}

} // namespace
