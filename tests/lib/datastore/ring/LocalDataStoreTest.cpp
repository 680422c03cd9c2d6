/*
 * Tests how LocalDataStore selects the chunks of a ring range, computes a digest of them per local
 * storage node and caches the digests by machine. Building a range leaves its rows to be read page
 * by page, while getRangeDigests answers from the cache and builds only when it finds nothing
 * there. Additions and removals of chunks clear cached digests, and some tests write rows with
 * plain SQL to show when the cache is used. Each test registers its first machine before building,
 * with an online predecessor already in place from SetUp.
 */
#include "RingTestSupport.h"

#include "datastore/ring/LocalDataStore.h"
#include "utils/CryptoUtils.h"

#include <algorithm>

using zarv::DHTID;
using zarv::MachineID;
using zarv::test::chunkID;
using zarv::data::LocalData;
using zarv::data::LocalDataHash;
using zarv::data::LocalDataStore;
using zarv::data::Machine;

using namespace Poco::Data::Keywords;

namespace {

class LocalDataStoreTest : public zarv::test::RingFixture {
protected:
    // A build looks up the first machine's predecessor to clear its digests and fails if no
    // machine is online, so one is stored before each test.
    void SetUp() override {
        RingFixture::SetUp();
        addMachine(predecessor);
    }

    // A cache row written behind the store's back.
    void cache(const MachineID& m, const std::string& nodeGUID) {
        session << "INSERT INTO LocalDataHashCache VALUES (?, ?, 0, 'h')", bind(m.toString()), bind(nodeGUID), now;
    }

    // Makes a machine at a chosen place on the ring, using the same mapping as the chunks, so
    // machine and chunk positions compare as plain numbers. It isn't stored until addMachine is
    // called.
    Machine ringMachine(unsigned position, Machine::StatusType status = Machine::Online) {
        Machine m = machine(newMachineID(), status);
        m.machineDHT_ID = chunkID(position);
        return m;
    }

    void addLocalNodes() {
        addNode(node(kFirstNode, zarv::getMachineID()));
        addNode(node(kSecondNode, zarv::getMachineID()));
    }

    // Goes through the store and so clears the cached digests. Tests that need the cache to
    // survive an insert write the row with SQL instead.
    void addChunk(unsigned id, const std::string& nodeGUID, zarv::ChunkType type = zarv::ChunkTypeData) {
        LocalData data;
        data.dhtID = chunkID(id);
        data.type = type;
        data.storageNodeGUID = nodeGUID;
        LocalDataStore store(&session);
        ASSERT_TRUE(store.addLocalData(data)) << store.getLastError();
    }

    void build(const Machine& first, const Machine& second) {
        LocalDataStore store(&session);
        ASSERT_TRUE(store.buildRangeDigests(first, second)) << store.getLastError();
    }

    // Reads the range left by the last build. A fresh store object can do this, so the rows belong
    // to the session's database and not to the store that built them. The limit of 1000 is far
    // above the row counts used here, which makes one page enough.
    std::vector<LocalData> rangeRows() {
        LocalDataStore store(&session);
        std::uint64_t cursor = 0;
        std::vector<LocalData> rows;
        EXPECT_TRUE(store.getRangePage(1000, cursor, rows)) << store.getLastError();
        return rows;
    }

    std::vector<LocalDataHash> digests(const Machine& first, const Machine& second) {
        LocalDataStore store(&session);
        std::vector<LocalDataHash> list;
        EXPECT_TRUE(store.getRangeDigests(first, second, list)) << store.getLastError();
        return list;
    }

    // The default condition 1 is true for every row, so a call without an argument counts the
    // whole cache.
    int cacheRows(const std::string& where = "1") {
        return count("SELECT COUNT(*) FROM LocalDataHashCache WHERE " + where);
    }

    const Machine predecessor = ringMachine(0x50); // of every machine of these tests
    const std::string kFirstNode = "local-1";
    const std::string kSecondNode = "local-2";
};

TEST_F(LocalDataStoreTest, TheRangeRunsFromTheFirstPositionUpToTheSecondAndWraps) {
    addLocalNodes();
    const std::vector<unsigned> chunks{0xff, 0x100, 0x150, 0x200, 0x250};
    for (unsigned id : chunks) {
        addChunk(id, kFirstNode);
    }
    struct Case {
        unsigned a, b;
        std::vector<unsigned> inRange;
    };
    // The first position is included and the second is not. From 0x100 to 0x200 that gives 0x100
    // and 0x150. From 0x200 to 0x100 the range passes the end of the ring and gives 0x200, 0x250
    // and 0xff. Equal positions mean the full ring, not an empty range.
    for (const Case& c : {Case{0x100, 0x200, {0x100, 0x150}}, Case{0x200, 0x100, {0xff, 0x200, 0x250}},
                          Case{0x100, 0x100, chunks}}) {
        const Machine first = ringMachine(c.a);
        addMachine(first);
        // The second machine is never stored, so the build must take the end of the range from the
        // record it is given.
        build(first, c.a == c.b ? first : ringMachine(c.b));

        std::vector<DHTID> ids;
        for (const LocalData& row : rangeRows()) {
            ids.push_back(row.dhtID);
        }
        std::sort(ids.begin(), ids.end());
        std::vector<DHTID> expected;
        std::string rowTexts;
        for (unsigned id : c.inRange) {
            expected.push_back(chunkID(id));
            // The digest covers each row's id followed by its type, which is 0 for these chunks.
            // The ids run in ascending order even for the wrapped range, so 0xff comes first
            // although the range starts at 0x200.
            rowTexts += chunkID(id).str() + "0";
        }
        EXPECT_EQ(expected, ids) << c.a << " " << c.b;

        std::string hash;
        zarv::sha1Hex(rowTexts, hash);
        // Passing the first machine twice is fine, as the build has filled the cache and the
        // second argument then has no effect.
        std::vector<LocalDataHash> cached = digests(first, first);
        std::sort(cached.begin(), cached.end(),
                  [](const LocalDataHash& x, const LocalDataHash& y) { return x.storageNodeGUID < y.storageNodeGUID; });
        std::string emptyHash;
        zarv::sha1Hex("", emptyHash);
        // A local node without chunks in the range still gets an entry, with count 0 and the hash
        // of an empty text, so that having no data differs from having no digest.
        EXPECT_EQ((std::vector<LocalDataHash>{{kFirstNode, static_cast<std::int32_t>(c.inRange.size()), hash},
                                              {kSecondNode, 0, emptyHash}}),
                  cached);
    }
}

TEST_F(LocalDataStoreTest, AnAdditionClearsEveryCachedDigest) {
    addLocalNodes();
    cache(newMachineID(), kFirstNode);
    cache(newMachineID(), kSecondNode);
    // The chunk goes to the second node only, yet the first node's digest is cleared as well, for
    // whichever machine it was cached.
    addChunk(0x1, kSecondNode);
    EXPECT_EQ(0, cacheRows());
}

TEST_F(LocalDataStoreTest, RangeDigestsAreBuiltOnceAndKeyedByTheFirstMachineAlone) {
    addLocalNodes();
    addChunk(0x150, kFirstNode);
    // With c as the second machine the range would be 0x100 to 0x120, which holds neither 0x150
    // nor 0x160.
    const Machine a = ringMachine(0x100), b = ringMachine(0x200), c = ringMachine(0x120);
    addMachine(a);
    const std::vector<LocalDataHash> built = digests(a, b);
    ASSERT_EQ(2u, built.size());
    // A row added behind the store's back is not seen: the cache answers,
    // also for another second machine (whose range would leave the chunk out).
    session << "INSERT INTO LocalData VALUES (?, 0, ?)", bind(chunkID(0x160).str()), bind(kFirstNode), now;
    EXPECT_EQ(built, digests(a, c));

    // A build inside getRangeDigests leaves no range behind.
    LocalDataStore store(&session);
    std::uint64_t cursor = 0;
    std::vector<LocalData> rows;
    EXPECT_FALSE(store.getRangePage(10, cursor, rows));
    EXPECT_NE(std::string::npos, store.getLastError().find("no such table")) << store.getLastError();
}

TEST_F(LocalDataStoreTest, ABuildClearsTheDigestsOfTheFirstMachineAndItsPredecessor) {
    addLocalNodes();
    const Machine a = ringMachine(0x100), b = ringMachine(0x200);
    addMachine(a);
    addMachine(b);
    for (const MachineID& m : {a.machineVRGUID, b.machineVRGUID, predecessor.machineVRGUID}) {
        // The node name matches no real node, so a row that survives can be told from one that the
        // build wrote.
        cache(m, "gone");
    }
    build(a, b);
    // The old row is gone and each of the two local nodes has a new one. The machine at 0x50 loses
    // its digest as the predecessor of a, while b keeps the one it had.
    EXPECT_EQ(2, cacheRows("machineVRGUID = '" + a.machineVRGUID.toString() + "'"));
    EXPECT_EQ(0, cacheRows("machineVRGUID = '" + predecessor.machineVRGUID.toString() + "'"));
    EXPECT_EQ(1, cacheRows("machineVRGUID = '" + b.machineVRGUID.toString() + "'"));
}

TEST_F(LocalDataStoreTest, RangePagesFollowTheRowIdsAndKeepTheCursorAtTheEnd) {
    addLocalNodes();
    for (unsigned id : {0x110u, 0x120u, 0x130u}) {
        addChunk(id, kFirstNode);
    }
    const Machine a = ringMachine(0x100);
    addMachine(a);
    build(a, ringMachine(0x200));
    LocalDataStore store(&session);
    std::uint64_t cursor = 0;
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> cursors;
    // Three rows at two per page: the first page returns 2 rows and moves the cursor to 2, the
    // next returns 1 and moves it to 3, and the last is empty and leaves it at 3. An empty page
    // therefore ends a loop, and the same cursor can be used again.
    for (int page = 0; page < 3; ++page) {
        std::vector<LocalData> rows;
        ASSERT_TRUE(store.getRangePage(2, cursor, rows)) << store.getLastError();
        sizes.push_back(rows.size());
        cursors.push_back(cursor);
    }
    EXPECT_EQ((std::vector<std::size_t>{2, 1, 0}), sizes);
    EXPECT_EQ((std::vector<std::uint64_t>{2, 3, 3}), cursors);
}

TEST_F(LocalDataStoreTest, AMachineWithoutLocalNodesBuildsEveryTimeAndGetsNothing) {
    // The node belongs to another machine, so its chunk counts for no digest although the row is
    // in LocalData.
    addNode(node("remote", newMachineID()));
    addChunk(0x150, "remote");
    const Machine a = ringMachine(0x100);
    addMachine(a);
    EXPECT_TRUE(digests(a, a).empty());
    EXPECT_EQ(0, cacheRows());
    // As nothing was cached, this call can't tell an empty answer from a missing one and builds
    // again.
    EXPECT_TRUE(digests(a, a).empty());
}

TEST_F(LocalDataStoreTest, NoOnlinePredecessorFailsWithoutAnErrorText) {
    addLocalNodes();
    // Status 1 is Offline. The machine below is offline too, which leaves no online machine to
    // serve as predecessor.
    session << "UPDATE Machine SET status = 1", now;
    const Machine a = ringMachine(0x100, Machine::Offline);
    addMachine(a);
    LocalDataStore store(&session);
    EXPECT_FALSE(store.buildRangeDigests(a, a));
    std::vector<LocalDataHash> list;
    EXPECT_FALSE(store.getRangeDigests(a, a, list));
    // Failure comes with an empty error text here, so callers have to go by the result and not by
    // getLastError.
    EXPECT_EQ("", store.getLastError());
    EXPECT_EQ(0, cacheRows());
}

TEST_F(LocalDataStoreTest, RemovingRowsClearsTheDigestsOfThatNodeOnly) {
    addLocalNodes();
    addChunk(0x150, kFirstNode);
    // The same chunk on both nodes shows that removal goes by node as well as by id and type.
    addChunk(0x150, kSecondNode);
    const Machine a = ringMachine(0x100);
    addMachine(a);
    digests(a, a);
    LocalDataStore store(&session);
    ASSERT_TRUE(store.removeLocalData(chunkID(0x150), zarv::ChunkTypeData, kFirstNode));
    EXPECT_EQ(0, cacheRows("storageNodeGUID = '" + kFirstNode + "'"));
    EXPECT_EQ(1, cacheRows("storageNodeGUID = '" + kSecondNode + "'"));

    // Takes the node's chunks along with its digests, which leaves both tables without rows.
    ASSERT_TRUE(store.removeStorageNode(kSecondNode));
    EXPECT_EQ(0, cacheRows());
    std::vector<LocalData> rows;
    ASSERT_TRUE(store.getAllLocalData(rows));
    EXPECT_TRUE(rows.empty());
}

TEST_F(LocalDataStoreTest, StoredTypesOutsideTheKnownOnesReadAsUnknown) {
    addLocalNodes();
    addChunk(0x150, kFirstNode, zarv::ChunkTypeEmailMapping);
    // Inserted with SQL to get a type number that the store doesn't know. Such a row is still
    // returned as valid, only with its type replaced.
    session << "INSERT INTO LocalData VALUES (?, 7, ?)", bind(chunkID(0x151).str()), bind(kFirstNode), now;
    std::vector<LocalData> rows;
    ASSERT_TRUE(LocalDataStore(&session).getLocalDataForNode(kFirstNode, rows));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(zarv::ChunkTypeEmailMapping, rows[0].type);
    EXPECT_EQ(zarv::ChunkTypeUnknown, rows[1].type);
    EXPECT_TRUE(rows[1].isValid);
}

} // namespace
