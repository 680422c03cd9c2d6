/*
 * Tests how the time a node or this machine was available is recorded in periods and turned into
 * ratios. Each tick passes the current time and the previous tick's time; an open row whose stamp
 * equals the previous time is extended, and otherwise a new period begins. StorageNodeHistory
 * holds the periods of the nodes and LocalHistory those of this machine, and a ratio divides the
 * first by the second. Times are plain numbers chosen by the tests, so no test waits or depends on
 * the clock.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/StorageNodeHistoryStore.h"

#include <map>
#include <tuple>
#include <vector>

using zarv::MachineID;
using zarv::data::Machine;
using zarv::data::MachineStore;
using zarv::data::StorageNodeHistoryStore;

using namespace Poco::Data::Keywords;

namespace {

class StorageNodeHistoryStoreTest : public zarv::test::RingFixture {
protected:
    void SetUp() override {
        RingFixture::SetUp();
        addMachine(machine(online));
        // Both nodes belong to a machine that is online, which is what lets a tick record time for
        // them.
        addNode(node("n1", online));
        addNode(node("n2", online));
    }

    void tick(std::int64_t now_, std::int64_t previous) {
        StorageNodeHistoryStore store(&session);
        ASSERT_TRUE(store.recordAvailability(now_, previous)) << store.getLastError();
    }

    // (startTime, stamp or -1, secondsAvailable) in start order.
    using Period = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
    // The argument is placed after FROM, so it can be a bare table name or a table with a WHERE
    // clause. A closed period has a NULL stamp, which is read as -1 so that it fits the tuple.
    std::vector<Period> periods(const std::string& where) {
        std::vector<std::int64_t> starts, stamps, seconds;
        session << "SELECT startTime, coalesce(stamp, -1), secondsAvailable FROM " + where + " ORDER BY startTime",
            into(starts), into(stamps), into(seconds), now;
        std::vector<Period> rows;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            rows.emplace_back(starts[i], stamps[i], seconds[i]);
        }
        return rows;
    }
    std::vector<Period> nodePeriods(const std::string& guid) {
        return periods("StorageNodeHistory WHERE storageNodeGUID = '" + guid + "'");
    }

    void insertHistory(const std::string& guid, std::int64_t start, std::int64_t seconds) {
        // The NULL stamp makes this a closed period, which no tick will extend.
        session << "INSERT INTO StorageNodeHistory VALUES (?, ?, NULL, ?)", bind(guid), bind(start), bind(seconds),
            now;
    }
    void insertLocal(std::int64_t start, std::int64_t seconds) {
        session << "INSERT INTO LocalHistory VALUES (?, NULL, ?)", bind(start), bind(seconds), now;
    }

    const MachineID online = newMachineID();
};

TEST_F(StorageNodeHistoryStoreTest, TheFirstTickOpensOnePeriodPerNodeAndOneLocal) {
    // No row carries the stamp 0, so nothing is extended and each period starts at 1000 with no
    // seconds yet.
    tick(1000, 0);
    const std::vector<Period> opened{{1000, 1000, 0}};
    EXPECT_EQ(opened, nodePeriods("n1"));
    EXPECT_EQ(opened, nodePeriods("n2"));
    EXPECT_EQ(opened, periods("LocalHistory"));
}

TEST_F(StorageNodeHistoryStoreTest, APeriodIsClosedAfterHalfAnHourAndANewOneBegins) {
    std::int64_t previous = -1;
    // Ticks at 0, 600, 1200 and 1800 extend one row by 600 each time after the first. At exactly
    // 1800 seconds the row is still open.
    for (std::int64_t now_ = 0; now_ <= 1800; now_ += 600) {
        tick(now_, previous);
        previous = now_;
    }
    EXPECT_EQ((std::vector<Period>{{0, 1800, 1800}}), nodePeriods("n1"));
    // This tick first adds its 600 seconds, giving 2400, then closes the row by clearing the stamp
    // and opens the next one at 2400. No time is lost between the two.
    tick(2400, 1800);
    const std::vector<Period> expected{{0, -1, 2400}, {2400, 2400, 0}};
    EXPECT_EQ(expected, nodePeriods("n1"));
    EXPECT_EQ(expected, periods("LocalHistory"));
}

TEST_F(StorageNodeHistoryStoreTest, AnUnmatchedPreviousStampOnlyOpensNewPeriods) {
    tick(0, -1);
    tick(600, 0);
    // The open row has the stamp 600 and not 999, so the gap is not counted. The old row keeps its
    // stamp and its 600 seconds, and a new period starts at 1200.
    tick(1200, 999);
    EXPECT_EQ((std::vector<Period>{{0, 600, 600}, {1200, 1200, 0}}), nodePeriods("n1"));
}

TEST_F(StorageNodeHistoryStoreTest, AnOfflineMachinesNodeRowStaysFrozen) {
    tick(0, -1);
    tick(600, 0);
    // From here on the node's row is neither extended nor followed by a new one, while the local
    // history goes on to 1800 because this machine is still running.
    ASSERT_TRUE(MachineStore(&session).setMachineStatus(online, Machine::Offline));
    tick(1200, 600);
    tick(1800, 1200);
    EXPECT_EQ((std::vector<Period>{{0, 600, 600}}), nodePeriods("n1"));
    EXPECT_EQ((std::vector<Period>{{0, 1800, 1800}}), periods("LocalHistory"));
}

TEST_F(StorageNodeHistoryStoreTest, RowsOlderThanTwoWeeksGo) {
    const std::int64_t now_ = 2000000;
    // 1209600 seconds are 14 days. A row exactly that old stays and one a second older goes, in
    // both tables.
    insertHistory("n1", now_ - 1209601, 10);
    insertHistory("n1", now_ - 1209600, 20);
    insertLocal(now_ - 1209601, 10);
    tick(now_, now_ - 600);
    EXPECT_EQ((std::vector<Period>{{now_ - 1209600, -1, 20}, {now_, now_, 0}}), nodePeriods("n1"));
    EXPECT_EQ((std::vector<Period>{{now_, now_, 0}}), periods("LocalHistory"));
}

TEST_F(StorageNodeHistoryStoreTest, RatiosCompareANodeWithThisMachine) {
    StorageNodeHistoryStore store(&session);
    float ratio = 0;
    // With no history the call returns false and gives the neutral ratio 0.5. The empty error text
    // tells this apart from a database failure.
    EXPECT_FALSE(store.getAvailabilityRatio("n1", ratio));
    EXPECT_EQ(0.5f, ratio);
    EXPECT_TRUE(store.getLastError().empty());

    insertHistory("n1", 0, 1800);
    insertHistory("n1", 1800, 1800);
    insertHistory("n2", 0, 600);
    std::map<std::string, float> ratios{{"kept", 2.0f}};
    ASSERT_TRUE(store.getAvailabilityRatios(ratios));
    // Without local time there is nothing to divide by, so each node with history gets 0.5,
    // whatever its seconds. Entries already in the map are left alone.
    EXPECT_EQ((std::map<std::string, float>{{"kept", 2.0f}, {"n1", 0.5f}, {"n2", 0.5f}}), ratios);

    insertLocal(0, 7200);
    // The result for n1 is (1800 + 1800) / 7200 = 0.5, the same as the neutral value. Resetting
    // the ratio and checking for true shows that it was calculated this time.
    ratio = 0;
    EXPECT_TRUE(store.getAvailabilityRatio("n1", ratio));
    EXPECT_EQ(0.5f, ratio);
    ASSERT_TRUE(store.getAvailabilityRatios(ratios));
    EXPECT_EQ(0.5f, ratios["n1"]);
    // n2 has 600 of 7200 seconds, about 0.083, which replaces the neutral 0.5 that the map still
    // held.
    EXPECT_FLOAT_EQ(600.0f / 7200.0f, ratios["n2"]);
}

// Runs without the fixture in order to build the tables step by step and start from version 1. The
// version table comes first, then the nodes, because the upgrade compares the history with the
// stored nodes.
TEST(StorageNodeHistoryUpgrade, VersionTwoClearsEveryOrphanedNode) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
    zarv::data::StorageNodeStore nodes(&session);
    ASSERT_TRUE(nodes.initialize());
    StorageNodeHistoryStore store(&session);
    store.createSchema("StorageNodeHistory");
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "StorageNodeHistory", session));
    zarv::data::StorageNode live;
    live.storageNodeGUID = "live";
    live.name = "live";
    // No Machine row exists for this id, so a node's history is kept because of its StorageNode
    // row alone.
    live.machineVRGUID = MachineID(zarv::createRandomUuidString());
    ASSERT_TRUE(nodes.addStorageNode(live));
    // Two different orphans, one of them with two rows, surround the live node. Clearing just the
    // first orphan found would leave rows behind.
    for (const char* guid : {"orphan1", "live", "orphan2", "orphan1"}) {
        session << "INSERT INTO StorageNodeHistory VALUES (?, 0, NULL, 1)", bind(std::string(guid)), now;
    }
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    std::vector<std::string> left;
    session << "SELECT storageNodeGUID FROM StorageNodeHistory", into(left), now;
    EXPECT_EQ(std::vector<std::string>{"live"}, left);
}

} // namespace
