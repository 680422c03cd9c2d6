/*
 * Checks the table that records which storage node holds which chunk, along with the digest of a
 * node's rows, a count and a hash kept in a cache table. Locations change either one row at a time
 * or as a batch, which is staged in a temporary table, summed up by its own digest and then
 * committed for one node. Both ways must keep the cached digest in step with the rows. The tests
 * create stores as they need them, all on the fixture's one session.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/ProducedDataLocationStore.h"

using zarv::test::chunkID;
using zarv::data::ProducedDataLocation;
using zarv::data::ProducedDataLocationStore;

using namespace Poco::Data::Keywords;

namespace {

class ProducedDataLocationStoreTest : public zarv::test::RingFixture {
protected:
    static ProducedDataLocation location(unsigned id, const std::string& nodeGUID, const std::string& origin = "o",
                                         zarv::ChunkType type = zarv::ChunkTypeData) {
        ProducedDataLocation l;
        l.DHT_ID = chunkID(id);
        l.type = type;
        l.originID = origin;
        l.storageNodeGUID = nodeGUID;
        return l;
    }

    void add(const ProducedDataLocation& l) {
        ProducedDataLocationStore store(&session);
        ASSERT_TRUE(store.addLocation(l)) << store.getLastError();
    }

    // Asking for a digest also writes the node's cache row, even for a node without locations;
    // some tests call this just for that effect.
    std::pair<std::int32_t, std::string> digest(const std::string& nodeGUID) {
        ProducedDataLocationStore store(&session);
        std::int32_t n = -1;
        std::string hash;
        EXPECT_TRUE(store.getLocationDigest(nodeGUID, n, hash)) << store.getLastError();
        return {n, hash};
    }

    int rowsOf(const std::string& nodeGUID) {
        return count("SELECT COUNT(*) FROM ProducedDataLocation WHERE storageNodeGUID = '" + nodeGUID + "'");
    }
    int cacheRows(const std::string& nodeGUID) {
        return count("SELECT COUNT(*) FROM ProducedDataLocationHashCache WHERE storageNodeGUID = '" + nodeGUID + "'");
    }

    // A new batch on this test's one session.
    void stage(ProducedDataLocationStore& store, const std::vector<ProducedDataLocation>& batch) {
        // A failed ASSERT leaves this helper only, so the calling test goes on with a batch that
        // isn't fully staged.
        ASSERT_TRUE(store.createTemporaryTable()) << store.getLastError();
        ASSERT_TRUE(store.addTemporaryLocations(batch)) << store.getLastError();
    }
};

TEST_F(ProducedDataLocationStoreTest, ACommittedBatchReplacesTheNodesRowsWithTheAnnouncedDigest) {
    add(location(1, "n1"));
    add(location(9, "n2"));
    // Caches the digest of the old single row. If the commit left that entry alone, the comparison
    // below would get a count of 1 instead of the announced 2.
    digest("n1");
    ProducedDataLocationStore store(&session);
    stage(store, {location(3, "n1", "b"), location(2, "n1", "a")});
    std::int32_t announced = -1;
    std::string announcedHash;
    ASSERT_TRUE(store.getTemporaryDigest(announced, announcedHash));
    EXPECT_EQ(2, announced);
    ASSERT_TRUE(store.commitTemporaryLocations("n1")) << store.getLastError();
    EXPECT_EQ(std::make_pair(announced, announcedHash), digest("n1"));
    std::vector<ProducedDataLocation> rows;
    ASSERT_TRUE(store.getLocations(chunkID(1), zarv::ChunkTypeData, "o", rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(1, rowsOf("n2"));
}

TEST_F(ProducedDataLocationStoreTest, AnEmptyBatchChangesNothing) {
    add(location(1, "n1"));
    ProducedDataLocationStore store(&session);
    stage(store, {});
    // An empty batch is a success without effect; it does not mean that the node holds nothing, so
    // its rows stay.
    EXPECT_TRUE(store.commitTemporaryLocations("n1"));
    EXPECT_EQ(1, rowsOf("n1"));
}

TEST_F(ProducedDataLocationStoreTest, ABatchOfOtherNodesIsRefusedAndTheRowsStay) {
    add(location(1, "n1"));
    struct Case {
        std::vector<ProducedDataLocation> batch;
        std::string error;
    };
    for (const Case& c : {Case{{location(2, "n1"), location(2, "n2")}, "invalid data, multiple storage nodes"},
                          Case{{location(2, "n2")}, "invalid data, wrong storage node"}}) {
        ProducedDataLocationStore store(&session);
        // Both cases share the session's temporary table. Staging must start it afresh: with the
        // first batch still in it, the second would be refused for having multiple nodes and not
        // for the wrong one.
        stage(store, c.batch);
        EXPECT_FALSE(store.commitTemporaryLocations("n1"));
        EXPECT_EQ(c.error, store.getLastError());
        // Code 0 shows that the store's own check refused the batch, not an SQLite error.
        EXPECT_EQ(0, store.getLastErrorCode());
        std::vector<ProducedDataLocation> rows;
        ASSERT_TRUE(store.getLocations(chunkID(1), zarv::ChunkTypeData, "o", rows));
        EXPECT_EQ(1u, rows.size()) << c.error;
        EXPECT_EQ(0, rowsOf("n2"));
    }
}

TEST_F(ProducedDataLocationStoreTest, ADuplicateInABatchFailsTheWholeCall) {
    ProducedDataLocationStore store(&session);
    ASSERT_TRUE(store.createTemporaryTable());
    // The third entry repeats the first. The two good rows before it must be undone as well, so
    // the table counts 0.
    EXPECT_FALSE(store.addTemporaryLocations({location(1, "n1"), location(2, "n1"), location(1, "n1")}));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM tmp_ProducedDataLocation"));
}

TEST_F(ProducedDataLocationStoreTest, SingleRowChangesClearTheNodesDigest) {
    add(location(1, "n1"));
    ProducedDataLocationStore store(&session);
    EXPECT_FALSE(store.addLocation(location(1, "n1")));

    digest("n1");
    digest("n2");
    // Chunk 5 was never stored for n1. Removing it still succeeds and still drops n1's cached
    // digest, while the entry of n2 stays; the next digest counts n1's one row again.
    ASSERT_TRUE(store.removeLocation(location(5, "n1")));
    EXPECT_EQ(0, cacheRows("n1"));
    EXPECT_EQ(1, cacheRows("n2"));
    EXPECT_EQ(1, digest("n1").first);

    ASSERT_TRUE(store.removeLocation(location(1, "n1")));
    EXPECT_EQ(0, digest("n1").first);
    std::int32_t copies = -1;
    ASSERT_TRUE(store.countLocations(chunkID(1), zarv::ChunkTypeData, "o", copies));
    EXPECT_EQ(0, copies);
}

// Plain SQL puts in one type above the known ones and one below zero. Reading straight into
// ProducedDataLocation must map both to ChunkTypeUnknown instead of passing the number on.
TEST_F(ProducedDataLocationStoreTest, StoredTypesOutsideTheKnownOnesReadAsUnknown) {
    for (int type : {7, -1}) {
        session << "INSERT INTO ProducedDataLocation VALUES (?, ?, 'o', 'n1')", bind(chunkID(1).str()), bind(type),
            now;
    }
    std::vector<ProducedDataLocation> rows;
    session << "SELECT DHT_ID, type, originID, storageNodeGUID FROM ProducedDataLocation", into(rows), now;
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(zarv::ChunkTypeUnknown, rows[0].type);
    EXPECT_EQ(zarv::ChunkTypeUnknown, rows[1].type);
}

// Without createTemporaryTable() on this session, staging, digest and commit each fail, with
// SQLite's own message where it is checked.
TEST_F(ProducedDataLocationStoreTest, TemporaryOperationsNeedTheTemporaryTable) {
    ProducedDataLocationStore store(&session);
    std::int32_t n = 0;
    std::string hash;
    EXPECT_FALSE(store.getTemporaryDigest(n, hash));
    EXPECT_NE(std::string::npos, store.getLastError().find("no such table")) << store.getLastError();
    EXPECT_FALSE(store.addTemporaryLocations({location(1, "n1")}));
    EXPECT_FALSE(store.commitTemporaryLocations("n1"));
    EXPECT_NE(std::string::npos, store.getLastError().find("no such table")) << store.getLastError();
}

TEST_F(ProducedDataLocationStoreTest, TheStepToVersionTwoClearsEveryOrphanedNode) {
    addNode(node("kept", newMachineID()));
    for (const char* guid : {"kept", "orphan-1", "orphan-2"}) {
        add(location(1, guid));
    }
    // Setting the version back makes the table set-up run its later steps again. Two orphaned
    // nodes are used so that a step clearing just the first one it finds would fail here.
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "ProducedDataLocation", session));
    ASSERT_TRUE(zarv::data::createP2PDHTTables(session));
    EXPECT_EQ(1, rowsOf("kept"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM ProducedDataLocation WHERE storageNodeGUID LIKE 'orphan%'"));
    EXPECT_EQ(3, zarv::data::getSchemaVersion("ProducedDataLocation", session));
}

} // namespace
