/*
 * Checks when ring and node databases are vacuumed, how a node is taken offline for it, and how
 * the time of the last maintenance is kept. Two tests cover the decision and the page statistics
 * alone; the rest run maintenance on a new ring and its metadata node. They create free pages,
 * make steps fail through SQL triggers or a read-only connection, and then compare the free page
 * count, the node's status, the trace and the posted alerts. Status 3 marks a node as offline
 * during the vacuum.
 */
#include "RingTestSupport.h"
#include "TraceCapture.h"

#include "datastore/AlertHook.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/P2PDHTDBConnectionMgr.h"
#include "datastore/ring/RingMaintenance.h"

#include <Poco/Exception.h>

#include <mutex>
#include <vector>

using zarv::VaultRingID;
using zarv::data::StorageNode;
using zarv::data::StorageNodeStore;

using namespace Poco::Data::Keywords;

namespace {

struct PostedAlert {
    std::string key;
    zarv::data::AlertType type;
    std::string message;
};
std::mutex alertsLock;
// Filled by recordAlert and emptied by the fixture's constructor, so a count covers a single test.
std::vector<PostedAlert> postedAlerts;

bool recordAlert(const VaultRingID&, const std::string&, const std::string&, const std::string& key,
                 zarv::data::AlertType type, const std::string& message) {
    std::lock_guard<std::mutex> lock(alertsLock);
    postedAlerts.push_back({key, type, message});
    return true;
}

TEST(VacuumDecision, FollowsTheThresholdsOfEachKindOfDatabase) {
    struct Case {
        std::uint64_t pages, pageSize, freePages;
        bool force;
        const zarv::data::VacuumThreshold& threshold;
        const char* report;
        bool vacuum;
    };
    const auto& ring = zarv::data::kVaultringVacuumThreshold;
    const auto& node = zarv::data::kStorageNodeVacuumThreshold;
    // The node rows lie close to two limits that must both be met. Ten pages of 1048576 bytes make
    // 10485760 bytes at 5.00% and are enough; 10239 pages of 1024 bytes are 1024 bytes fewer and
    // are not, even at 51.19%; and 49 of 1000 pages fail at 4.90% despite 51380224 bytes. The
    // second 15.00% row of the ring shows that force overrides the limits.
    const Case cases[] = {
        {1000, 1024, 150, false, ring, "15.00% freespace, 153600 bytes recoverable", false},
        {1000, 4096, 150, false, ring, "15.00% freespace, 614400 bytes recoverable", false},
        {10000, 1024, 2000, false, ring, "20.00% freespace, 2048000 bytes recoverable", true},
        {1000, 1024, 150, true, ring, "15.00% freespace, 153600 bytes recoverable", true},
        {200, 1048576, 10, false, node, "5.00% freespace, 10485760 bytes recoverable", true},
        {2000, 1048575, 100, false, node, "5.00% freespace, 104857500 bytes recoverable", true},
        {20000, 1024, 10239, false, node, "51.19% freespace, 10484736 bytes recoverable", false},
        {1000, 1048576, 49, false, node, "4.90% freespace, 51380224 bytes recoverable", false},
    };
    for (const Case& c : cases) {
        const std::uint64_t free = c.freePages * c.pageSize;
        // This is a fraction and not a percentage: 150 of 1000 pages give 0.15, which the report
        // prints as 15.00%.
        const float fraction = static_cast<float>(c.freePages) / static_cast<float>(c.pages);
        EXPECT_EQ(c.report, zarv::data::freeSpaceReport(free, fraction)) << c.pages << "/" << c.freePages;
        EXPECT_EQ(c.vacuum, zarv::data::isVacuumDue(c.threshold, free, fraction, c.force)) << c.report;
    }
}

TEST(DatabaseSpaceStats, AreComputedFromThePageCounts) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    // The page size has to be set before the first table is made, since a database with content
    // keeps the size it has.
    session << "PRAGMA page_size = 1024", now;
    session << "CREATE TABLE t (x)", now;
    // 200000 bytes need more than 195 pages of 1024 bytes. Deleting the row moves them to the free
    // list without shrinking the file, hence the check for more than 150 below.
    session << "INSERT INTO t VALUES (zeroblob(200000))", now;
    session << "DELETE FROM t", now;
    std::uint64_t total = 0, used = 0, free = 0;
    float fraction = 0;
    ASSERT_TRUE(zarv::data::getDatabaseSpaceStats(session, total, used, free, fraction));
    std::uint64_t pages = 0, freePages = 0;
    session << "PRAGMA page_count", into(pages), now;
    session << "PRAGMA freelist_count", into(freePages), now;
    ASSERT_GT(freePages, 150u);
    EXPECT_EQ(pages * 1024, total);
    EXPECT_EQ(freePages * 1024, free);
    EXPECT_EQ(total - free, used);
    EXPECT_FLOAT_EQ(static_cast<float>(freePages) / pages, fraction);
}

class RingMaintenanceTest : public ::testing::Test {
protected:
    RingMaintenanceTest() {
        std::lock_guard<std::mutex> lock(alertsLock);
        postedAlerts.clear();
        zarv::AlertHook::instance()->setVaultringCallback(recordAlert);
    }
    ~RingMaintenanceTest() override { zarv::AlertHook::instance()->setVaultringCallback(nullptr); }

    // This is not in the constructor because the ASSERT macros return from the function, which a
    // constructor doesn't allow. The local ring session is released before the test body runs.
    void SetUp() override {
        ASSERT_TRUE(zarv::data::P2PDHTDBConnectionMgr::instance()->createDatabase(pool, pool));
        Poco::Data::Session ring = zarv::data::getP2PDHTSession(pool);
        ASSERT_TRUE(StorageNodeStore(&ring).getLocalMetaStoreNode(meta));
        ASSERT_TRUE(meta.isNodeValid);
    }

    // The session is taken by value so that callers can pass a temporary, which goes back to its
    // pool when the statement ends and isn't in the way of the maintenance.
    static std::uint64_t freePages(Poco::Data::Session session) {
        std::uint64_t pages = 0;
        session << "PRAGMA freelist_count", into(pages), now;
        return pages;
    }

    // Leaves at least `bytes` of free pages in the database.
    static void makeFreePages(Poco::Data::Session session, int bytes) {
        // The insert grows the file and the drop puts the pages on the free list, where they stay
        // until a vacuum.
        session << "CREATE TABLE filler (x)", now;
        session << "INSERT INTO filler VALUES (zeroblob(?))", bind(bytes), now;
        session << "DROP TABLE filler", now;
    }

    Poco::Data::Session nodeSession() { return zarv::data::getDataStorageSession(pool, meta, false); }

    void execOnRing(const std::string& sql) { zarv::data::getP2PDHTSession(pool) << sql, now; }

    std::int32_t metaStatus() {
        // Stays at -1 if no row matches the node, which no test expects as a status.
        std::int32_t status = -1;
        zarv::data::getP2PDHTSession(pool) << "SELECT status FROM StorageNode WHERE storageNodeGUID = ?",
            bind(meta.storageNodeGUID), into(status), now;
        return status;
    }

    const VaultRingID pool = zarv::test::newVaultRingID();
    StorageNode meta;
    // Capturing starts before SetUp creates the ring, so the trace also holds messages from the
    // creation.
    zarv::test::TraceCapture trace;
};

TEST_F(RingMaintenanceTest, ARingDatabaseWithFewFreePagesIsLeftAlone) {
    zarv::data::maintainVaultringDatabase(pool, false);
    EXPECT_EQ(1u, trace.count("Vaultring " + pool.toString() + " maintenance: "));
    EXPECT_TRUE(trace.contains("Conditions for vacuum are not met.  Vacuum skipped."));
    EXPECT_FALSE(trace.contains("About to vacuumm."));
}

TEST_F(RingMaintenanceTest, ARingDatabaseWithManyFreePagesShrinks) {
    // 4 << 20 is 4194304 bytes, which fills at least 1024 pages of up to 4096 bytes and so exceeds
    // the 1000 checked next. That is enough for a vacuum without force.
    makeFreePages(zarv::data::getP2PDHTSession(pool), 4 << 20);
    ASSERT_GT(freePages(zarv::data::getP2PDHTSession(pool)), 1000u);
    zarv::data::maintainVaultringDatabase(pool, false);
    EXPECT_TRUE(trace.contains("About to vacuumm."));
    EXPECT_EQ(0u, freePages(zarv::data::getP2PDHTSession(pool)));
}

TEST_F(RingMaintenanceTest, ANodeIsTakenOfflineForItsVacuumAndBroughtBack) {
    // A new node has status 0. Setting 1 first shows that the earlier status is restored, and not
    // just a fixed value.
    execOnRing("UPDATE StorageNode SET status = 1");
    makeFreePages(nodeSession(), 1 << 20);
    // The 1048576 free bytes are below what an unforced vacuum of a node requires, so force is
    // needed to reach it.
    zarv::data::maintainStorageNodeDatabase(pool, meta, true);
    EXPECT_TRUE(trace.contains("Storage node MetaStore maintenance: "));
    EXPECT_TRUE(trace.contains("About to vacuumm storage node " + meta.storageNodeGUID + "."));
    EXPECT_TRUE(trace.contains("Finished vacuumming storage node " + meta.storageNodeGUID + "."));
    EXPECT_EQ(0u, freePages(nodeSession()));
    EXPECT_EQ(1, metaStatus());
}

TEST_F(RingMaintenanceTest, ANodeThatCannotGoOfflineIsNotVacuumed) {
    makeFreePages(nodeSession(), 1 << 20);
    const std::uint64_t before = freePages(nodeSession());
    // The trigger rejects just the change to 3, so the node can't be marked offline, and the
    // vacuum must not start while it may be in use.
    execOnRing("CREATE TRIGGER stayOnline BEFORE UPDATE OF status ON StorageNode WHEN NEW.status = 3 "
               "BEGIN SELECT RAISE(ABORT, 'stay online'); END");
    zarv::data::maintainStorageNodeDatabase(pool, meta, true);
    EXPECT_TRUE(trace.contains("Failed to mark storage node " + meta.storageNodeGUID +
                               " offline for vacuuming.  Skipping."));
    EXPECT_EQ(before, freePages(nodeSession()));
    EXPECT_EQ(0, metaStatus());
}

TEST_F(RingMaintenanceTest, ANodeThatCannotComeBackRaisesAnAlert) {
    // Here the condition is on the old status: going offline succeeds and the way back from 3
    // fails.
    execOnRing("CREATE TRIGGER stayOffline BEFORE UPDATE OF status ON StorageNode WHEN OLD.status = 3 "
               "BEGIN SELECT RAISE(ABORT, 'stay offline'); END");
    zarv::data::maintainStorageNodeDatabase(pool, meta, true);
    EXPECT_TRUE(trace.contains("Unable to restore status of node " + meta.storageNodeGUID + " after maintenance."));
    ASSERT_EQ(1u, postedAlerts.size());
    // The key carries the GUID, which keeps alerts of different nodes apart, while the message
    // shows the node's name.
    EXPECT_EQ("storageNodeAlert-UnableToBringOnline-" + meta.storageNodeGUID, postedAlerts[0].key);
    EXPECT_EQ(zarv::data::kStorageNodeAlert, postedAlerts[0].type);
    EXPECT_EQ("Unable to restore status of node MetaStore after maintenance.  The storage node is unavailable.",
              postedAlerts[0].message);
    EXPECT_EQ(3, metaStatus());
}

TEST_F(RingMaintenanceTest, AFailedVacuumStillBringsTheNodeBack) {
    execOnRing("UPDATE StorageNode SET status = 1");
    makeFreePages(nodeSession(), 1 << 20);
    const std::uint64_t before = freePages(nodeSession());
    // The setting belongs to the connection, so it affects the maintenance because the pool hands
    // out the same one again. Reading still works, and the status is kept in the ring database,
    // which stays writable.
    nodeSession() << "PRAGMA query_only = 1", now; // the pool's one connection
    zarv::data::maintainStorageNodeDatabase(pool, meta, true);
    EXPECT_EQ(before, freePages(nodeSession())); // VACUUM failed
    EXPECT_FALSE(trace.contains("Finished vacuumming storage node " + meta.storageNodeGUID + "."));
    EXPECT_EQ(1, metaStatus());
    // No alert is expected for the failed vacuum, since the node is available again.
    EXPECT_TRUE(postedAlerts.empty());
}

TEST_F(RingMaintenanceTest, TheLastMaintenanceTimeRoundTripsInMicroseconds) {
    // A default Timestamp holds the current time, so the 0 below proves that the call sets it even
    // when no time is stored.
    Poco::Timestamp read;
    zarv::data::getLastMaintenanceTime(pool, read);
    EXPECT_EQ(0, read.epochMicroseconds());

    // The last six digits are a fraction of a second, so a store that kept whole seconds or
    // milliseconds would fail the comparison.
    const Poco::Timestamp when(1700000000123456);
    zarv::data::setLastMaintenanceTime(pool, when);
    zarv::data::getLastMaintenanceTime(pool, read);
    EXPECT_EQ(when, read);
    std::string stored;
    zarv::data::getP2PDHTSession(pool) << "SELECT Value FROM KeyValue WHERE Key = 'lastMaintenanceTimestamp'",
        into(stored), now;
    EXPECT_EQ("1700000000123456", stored);

    // Taken before the call, so the stored time can be equal to it but not earlier.
    const Poco::Timestamp before;
    zarv::data::setLastMaintenanceTimeNow(pool);
    zarv::data::getLastMaintenanceTime(pool, read);
    EXPECT_LE(before, read);

    // A value that isn't a number must raise an error and not be read as 0, which is the answer
    // for a ring that was never maintained.
    execOnRing("UPDATE KeyValue SET Value = 'soon' WHERE Key = 'lastMaintenanceTimestamp'");
    EXPECT_THROW(zarv::data::getLastMaintenanceTime(pool, read), Poco::SyntaxException);
}

} // namespace
