/*
 * Tests the store that links backup plans to storage nodes, against a SQLite session. The first
 * fixture creates two plans, so a test can act on one and see whether the other keeps its own rows
 * and its own change flag. A test resets both flags, calls the store, then reads the flag by
 * direct SQL and the linked nodes through the store. The second fixture builds a version 1 table
 * by hand and lets initialize upgrade it.
 */
#include "PlanStoreTestSupport.h"

using namespace Poco::Data::Keywords;
using zarv::data::BackupPlan;
using zarv::data::StorageDestination;
using zarv::data::StorageDestinationStore;

namespace {

class StorageDestinationStoreTest : public zarv::test::PlanStoreTest {
protected:
    void SetUp() override
    {
        PlanStoreTest::SetUp();
        plan = addPlan("Plan");
        other = addPlan("Other");
        // With both flags at 0, a later 1 can be put down to the call under test and not to adding
        // the plans.
        clearFlags();
    }

    // A failing ASSERT leaves only this helper: the failure is recorded, the second plan may stay
    // uncleared, and the calling test runs on.
    void clearFlags()
    {
        for (const BackupPlan* p : {&plan, &other})
            ASSERT_TRUE(zarv::data::BackupPlanStore(&session).clearStorageDestinationsChanged(p->backupPlanGUID));
    }

    // Reads the column from the database, because the store is given only the GUID and cannot
    // update the BackupPlan object held by the fixture.
    int flag(const BackupPlan& p)
    {
        return queryInt("SELECT storageDestinationsChanged FROM BackupPlan WHERE backupPlanGUID = '" +
                        p.backupPlanGUID + "'");
    }

    // Uses EXPECT because ASSERT needs a function returning void. The nodes keep the order the
    // store gave them, so a test that expects several should sort first.
    std::vector<std::string> nodesOf(const BackupPlan& p)
    {
        std::vector<StorageDestination> destinations;
        EXPECT_TRUE(store.getDestinationsForPlan(p.backupPlanGUID, destinations));
        std::vector<std::string> nodes;
        for (const StorageDestination& d : destinations) {
            EXPECT_EQ(p.backupPlanGUID, d.backupPlanGUID);
            nodes.push_back(d.storageNodeGUID);
        }
        return nodes;
    }

    BackupPlan plan;
    BackupPlan other;
    StorageDestinationStore store{&session};
};

TEST_F(StorageDestinationStoreTest, AddingMarksThePlanAndASecondAddFailsWithoutMarking)
{
    ASSERT_TRUE(store.addDestination({plan.backupPlanGUID, "n1"}));
    EXPECT_EQ(1, flag(plan));
    EXPECT_EQ(0, flag(other));

    clearFlags();
    EXPECT_FALSE(store.addDestination({plan.backupPlanGUID, "n1"}));
    // SQLite names the broken constraint together with its columns, so only the keyword is
    // searched for.
    EXPECT_NE(std::string::npos, store.getLastError().find("UNIQUE")) << store.getLastError();
    EXPECT_EQ(0, flag(plan));
    EXPECT_EQ((std::vector<std::string>{"n1"}), nodesOf(plan));
}

TEST_F(StorageDestinationStoreTest, RemovingMarksThePlanEvenWhenNothingMatched)
{
    ASSERT_TRUE(store.addDestination({plan.backupPlanGUID, "n1"}));
    clearFlags();
    // Removing a pair that does not exist still returns true and marks the plan, so the result
    // does not tell a caller that a row went away.
    ASSERT_TRUE(store.removeDestination(plan.backupPlanGUID, "absent"));
    EXPECT_EQ(1, flag(plan));
    EXPECT_EQ((std::vector<std::string>{"n1"}), nodesOf(plan));

    ASSERT_TRUE(store.removeDestination(plan.backupPlanGUID, "n1"));
    EXPECT_TRUE(nodesOf(plan).empty());
    EXPECT_EQ("true", keyValue("IsDirty")) << "set by the plans, never cleared here";
}

TEST_F(StorageDestinationStoreTest, NodesAreListedOnceAndRemovedFromEveryPlanWithoutMarking)
{
    ASSERT_TRUE(store.addDestination({plan.backupPlanGUID, "n1"}));
    ASSERT_TRUE(store.addDestination({other.backupPlanGUID, "n1"}));
    ASSERT_TRUE(store.addDestination({other.backupPlanGUID, "n2"}));
    std::vector<std::string> nodes;
    ASSERT_TRUE(store.getStorageNodeGUIDs(nodes));
    // The order of the nodes is not part of what is tested. Both plans hold n1, yet it may appear
    // only once.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), nodes);

    // The three adds marked both plans, so without this reset the zeros below could not show that
    // removal by node leaves the flags alone.
    clearFlags();
    ASSERT_TRUE(store.removeDestinationsForNode("n1"));
    EXPECT_TRUE(nodesOf(plan).empty());
    EXPECT_EQ((std::vector<std::string>{"n2"}), nodesOf(other));
    EXPECT_EQ(0, flag(plan));
    EXPECT_EQ(0, flag(other));
}

class StorageDestinationUpgradeTest : public zarv::test::EmptyDatabaseTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
        StorageDestinationStore old(&session);
        // Creates the version 1 layout, including the usage columns filled below. Calling
        // initialize here instead would already upgrade the table.
        old.createSchema("StorageDestination");
        ASSERT_TRUE(zarv::data::setSchemaVersion(1, "StorageDestination", session));
    }

    std::vector<std::string> columns()
    {
        std::vector<std::string> names;
        for (const std::string& row : queryRows("PRAGMA table_info(StorageDestination)")) {
            // The name is the second field of a row. In "0|backupPlanGUID|..." start is 2 and the
            // next bar is at 16, which gives 14 characters.
            const std::size_t start = row.find('|') + 1;
            names.push_back(row.substr(start, row.find('|', start) - start));
        }
        return names;
    }
};

TEST_F(StorageDestinationUpgradeTest, VersionTwoKeepsEveryPairInTheTwoColumnTable)
{
    // The pairs share a plan or a node with each other, so an upgrade that made either column
    // unique by itself would lose a row.
    session << "INSERT INTO StorageDestination(backupPlanGUID, storageNodeGUID, usageType, guaranteeCopy, "
               "pctAllocated, pctUsed, GBAllocated, GBUsed) VALUES ('p1', 'n1', 1, 0, 0.5, 0.1, 10, 1), "
               "('p1', 'n2', 1, 0, 0.5, 0.1, 10, 1), ('p2', 'n1', 1, 0, 0.5, 0.1, 10, 1)",
        now;
    StorageDestinationStore store(&session);
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(2, zarv::data::getSchemaVersion("StorageDestination", session));
    EXPECT_EQ((std::vector<std::string>{"backupPlanGUID", "storageNodeGUID"}), columns());
    EXPECT_EQ((std::vector<std::string>{"p1|n1", "p1|n2", "p2|n1"}),
              queryRows("SELECT * FROM StorageDestination ORDER BY backupPlanGUID, storageNodeGUID"));
}

TEST_F(StorageDestinationUpgradeTest, AnEmptyVersionOneTableBecomesTheEmptyTwoColumnTable)
{
    StorageDestinationStore store(&session);
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ((std::vector<std::string>{"backupPlanGUID", "storageNodeGUID"}), columns());
    EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM StorageDestination"));
}

} // namespace
