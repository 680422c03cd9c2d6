/*
 * Runs the backup plan store on a SQLite session and checks its effects twice: through the store's
 * own reads and through plain SQL on the tables behind it. The tests pass a BackupPlan from call
 * to call; a successful add or read fills it in and makes it valid, and later calls depend on that
 * state. One fixture adds two plans with identical dependent rows, so that a cascading delete can
 * be seen to touch one plan and spare the other. Another starts without the plan table, builds it
 * at an older schema version and lets the store upgrade it.
 */
#include "PlanStoreTestSupport.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;
using zarv::data::BackupPlan;
using zarv::data::BackupPlanStore;
using zarv::data::SharedBackupPlan;

namespace {

class BackupPlanStoreTest : public zarv::test::PlanStoreTest {
protected:
    // Returns the columns in SELECT order, joined by bars: "0|1|1" is a live plan with both
    // changes pending. The query has no filter on isDeleted, so it also finds plans that the
    // store's normal reads leave out.
    std::string flags(const BackupPlan& plan)
    {
        const auto rows = queryRows("SELECT isDeleted, repCountChanged, storageDestinationsChanged FROM BackupPlan "
                                    "WHERE backupPlanGUID = '" + plan.backupPlanGUID + "'");
        // The marker keeps a missing plan distinct from one whose flags are all 0, and front() on
        // an empty vector would be undefined.
        return rows.empty() ? "<no row>" : rows.front();
    }

    // Works on the fixture's own session, so the SQL checks see exactly what the store has
    // written.
    BackupPlanStore store{&session};
};

TEST_F(BackupPlanStoreTest, AddGivesANewGuidAndReadsTheStoredRowBack)
{
    BackupPlan plan;
    // These 13 characters must be replaced, which the length check of 36 below proves. The
    // apostrophe would also break the quoted SQL in flags() if the text were kept.
    plan.backupPlanGUID = "caller's text";
    plan.name = "Documents";
    plan.replicationCntDesired = 3;
    plan.maxFileSize = 250;
    plan.fileTypeExcludeMode = false;
    // Differs from the 4 that a plan from addPlan carries, as the Plain case below shows, so a
    // column left out of the insert would be noticed.
    plan.versionPolicyType = 2;
    plan.versionPolicyParams = "5";
    plan.sharingPolicy = BackupPlan::kSharedWithPool;
    plan.sharingPassword = "secret";
    plan.favorite = true;
    ASSERT_TRUE(store.addBackupPlan(plan)) << store.getLastError();

    EXPECT_TRUE(plan.isValid());
    EXPECT_EQ(36u, plan.backupPlanGUID.size());
    EXPECT_EQ("Documents", plan.name);
    BackupPlan read;
    ASSERT_TRUE(store.getBackupPlan(plan.backupPlanGUID, read));
    EXPECT_TRUE(read.isValid());
    // The add fills in the caller's object, so that object and a fresh read must agree without any
    // reload.
    EXPECT_EQ(plan, read);
    // A new plan starts with both change flags set, so its first copy count and its first
    // destinations are picked up in the same way as later changes.
    EXPECT_EQ("0|1|1", flags(plan));
    EXPECT_EQ("true", keyValue("IsDirty"));

    // Empty texts are stored as NULL and read back empty.
    BackupPlan plain = addPlan("Plain");
    // Only SQL can show this, because the store's read turns NULL into an empty text.
    EXPECT_EQ((std::vector<std::string>{"<NULL>|<NULL>"}),
              queryRows("SELECT versionPolicyParams, sharingPassword FROM BackupPlan WHERE name = 'Plain'"));
    // The object still holds "secret" and policy type 2 from the first plan, so the read has to
    // overwrite a field even when its column is NULL.
    ASSERT_TRUE(store.getBackupPlan(plain.backupPlanGUID, read));
    EXPECT_EQ("", read.sharingPassword);
    EXPECT_EQ(4, read.versionPolicyType);
}

TEST_F(BackupPlanStoreTest, ALiveNameIsRefusedAndADeletedOneCanBeReused)
{
    BackupPlan first = addPlan("Photos");
    BackupPlan again;
    again.name = "Photos";
    EXPECT_FALSE(store.addBackupPlan(again));
    EXPECT_EQ("name 'Photos' already in use.", store.getLastError());
    EXPECT_EQ(36u, again.backupPlanGUID.size()) << "the GUID is given before the check";
    // A GUID alone does not make a plan valid: after the refused add it has all 36 characters and
    // still counts as invalid.
    EXPECT_FALSE(again.isValid());

    // Deletion only marks the row. The plan stays in the table but no longer blocks its name.
    ASSERT_TRUE(store.deleteBackupPlan(first)) << store.getLastError();
    BackupPlan reused;
    reused.name = "Photos";
    ASSERT_TRUE(store.addBackupPlan(reused)) << store.getLastError();
    EXPECT_NE(first.backupPlanGUID, reused.backupPlanGUID);
    // One row is the deleted plan and the other is the live plan that took over its name.
    EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM BackupPlan WHERE name = 'Photos'"));
}

TEST_F(BackupPlanStoreTest, RenamingChecksOtherLivePlansOnly)
{
    BackupPlan photos = addPlan("Photos");
    BackupPlan music = addPlan("Music");
    EXPECT_TRUE(store.updateBackupPlan(photos)) << "its own name is no conflict";

    photos.name = "Music";
    // The refusal leaves the row unchanged, while the caller's object keeps the new name. That is
    // why the same object can simply be saved again below, once the other plan is deleted.
    EXPECT_FALSE(store.updateBackupPlan(photos));
    EXPECT_EQ("cannot use name 'Music', already in use for another backup plan", store.getLastError());

    ASSERT_TRUE(store.deleteBackupPlan(music));
    EXPECT_TRUE(store.updateBackupPlan(photos)) << store.getLastError();
    BackupPlan read;
    ASSERT_TRUE(store.getBackupPlan(photos.backupPlanGUID, read));
    EXPECT_EQ("Music", read.name);
}

TEST_F(BackupPlanStoreTest, AnEmptyNameViolatesNotNull)
{
    // The name is still empty. Empty texts are written as NULL, so the column constraint rejects
    // the row without a separate check for empty names.
    BackupPlan unnamed;
    EXPECT_FALSE(store.addBackupPlan(unnamed));
    EXPECT_NE(std::string::npos, store.getLastError().find("NOT NULL")) << store.getLastError();

    BackupPlan plan = addPlan("Named");
    plan.name.clear();
    EXPECT_FALSE(store.updateBackupPlan(plan));
    EXPECT_NE(std::string::npos, store.getLastError().find("NOT NULL")) << store.getLastError();
    // The refused insert left no row behind; the one that is counted belongs to "Named".
    EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM BackupPlan"));
}

TEST_F(BackupPlanStoreTest, UpdateWritesEveryFieldAndMarksTheDatabaseDirty)
{
    BackupPlan plan = addPlan("Before");
    // Adding the plan has already set the marker. Unless it is removed here, the check after the
    // update would pass even if the update never set it.
    zarv::data::KeyValueStore(&session).deleteValue("IsDirty");
    plan.name = "After";
    plan.maxFileSize = 7;
    plan.fileTypeExcludeMode = false;
    plan.versionPolicyType = 1;
    plan.versionPolicyParams = "x";
    plan.sharingPolicy = BackupPlan::kUserKey;
    plan.sharingPassword = "p";
    plan.favorite = true;
    ASSERT_TRUE(store.updateBackupPlan(plan));
    BackupPlan read;
    ASSERT_TRUE(store.getBackupPlan(plan.backupPlanGUID, read));
    EXPECT_EQ(plan, read);
    EXPECT_EQ("true", keyValue("IsDirty"));

    // The flag operations and reads leave the dirty flag alone.
    zarv::data::KeyValueStore(&session).deleteValue("IsDirty");
    std::vector<BackupPlan> plans;
    EXPECT_TRUE(store.getBackupPlans(plans));
    EXPECT_TRUE(store.markStorageDestinationsChanged(plan.backupPlanGUID));
    EXPECT_TRUE(store.updateRepCountChanged(plan));
    EXPECT_EQ("<absent>", keyValue("IsDirty"));
}

TEST_F(BackupPlanStoreTest, ACopyCountChangeStaysPendingUntilTheMaintenanceHandledIt)
{
    BackupPlan plan = addPlan("Plan");
    EXPECT_EQ("0|1|1", flags(plan));
    // Clears the pending flag only while the count in the passed plan equals the stored one. The
    // plan therefore has to be the one whose count was really handled.
    ASSERT_TRUE(store.updateRepCountChanged(plan));
    EXPECT_EQ("0|0|1", flags(plan));

    ASSERT_TRUE(store.updateBackupPlan(plan));
    EXPECT_EQ("0|0|1", flags(plan)) << "same count";

    // Keeps the count from before the change to 5, like a maintenance run that read the plan and
    // was then overtaken by an edit.
    BackupPlan handled = plan;
    plan.replicationCntDesired = 5;
    ASSERT_TRUE(store.updateBackupPlan(plan));
    EXPECT_EQ("0|1|1", flags(plan));
    // Stored and passed count are both 5 now. An update that simply wrote "count differs" into the
    // flag would reset it to 0 here and lose the change.
    ASSERT_TRUE(store.updateBackupPlan(plan));
    EXPECT_EQ("0|1|1", flags(plan)) << "a pending change is kept";

    // The copy's older count no longer matches the stored 5, so the flag stays at 1. Clearing it
    // here would leave the new count unhandled for good.
    ASSERT_TRUE(store.updateRepCountChanged(handled));
    EXPECT_EQ("0|1|1", flags(plan)) << "the maintenance handled an older count";
    ASSERT_TRUE(store.updateRepCountChanged(plan));
    EXPECT_EQ("0|0|1", flags(plan));

    std::vector<BackupPlan> changed;
    ASSERT_TRUE(store.getPlansWithChangedReplicationCount(changed));
    EXPECT_TRUE(changed.empty());
}

TEST_F(BackupPlanStoreTest, StorageDestinationFlagIsMarkedAndCleared)
{
    BackupPlan plan = addPlan("Plan");
    BackupPlan other = addPlan("Other");
    // New plans start with this flag set, so both are cleared first. Marking just one afterwards
    // shows that the operation reaches only the plan with the given GUID.
    ASSERT_TRUE(store.clearStorageDestinationsChanged(plan.backupPlanGUID));
    ASSERT_TRUE(store.clearStorageDestinationsChanged(other.backupPlanGUID));
    ASSERT_TRUE(store.markStorageDestinationsChanged(other.backupPlanGUID));

    std::vector<BackupPlan> changed;
    ASSERT_TRUE(store.getPlansWithChangedStorageDestinations(changed));
    ASSERT_EQ(1u, changed.size());
    EXPECT_EQ(other, changed.front());
}

TEST_F(BackupPlanStoreTest, ReadsLeaveOutDeletedPlansAndAppend)
{
    BackupPlan kept = addPlan("Kept");
    BackupPlan gone = addPlan("Gone");
    ASSERT_TRUE(store.deleteBackupPlan(gone));

    BackupPlan read;
    // Finding no live plan is not an error: the call returns true and the result is told by
    // isValid(). Callers have to check both.
    ASSERT_TRUE(store.getBackupPlan(gone.backupPlanGUID, read));
    EXPECT_FALSE(read.isValid());
    ASSERT_TRUE(store.getDeletedBackupPlan(gone.backupPlanGUID, read));
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(gone, read);
    // A fresh object is used because the previous read left the other one valid, which would hide
    // a miss.
    BackupPlan none;
    ASSERT_TRUE(store.getDeletedBackupPlan(kept.backupPlanGUID, none));
    EXPECT_FALSE(none.isValid());

    // Starts with one default element. With the single live plan appended the size is 2, so
    // callers who want only the result must pass an empty vector.
    std::vector<BackupPlan> plans(1);
    ASSERT_TRUE(store.getBackupPlans(plans));
    ASSERT_EQ(2u, plans.size()) << "appended after the caller's element";
    EXPECT_EQ(kept, plans[1]);
}

TEST_F(BackupPlanStoreTest, SharedPlansTellWhetherAPasswordGuardsThem)
{
    // Returns the plan as the add filled it in, which the deletion below needs because it refuses
    // invalid plans. EXPECT is used since the ASSERT macros work only in functions that return
    // void.
    auto addShared = [&](const std::string& name, BackupPlan::SharingPolicy policy, const std::string& password) {
        BackupPlan plan;
        plan.name = name;
        plan.sharingPolicy = policy;
        plan.sharingPassword = password;
        EXPECT_TRUE(store.addBackupPlan(plan));
        return plan;
    };
    addShared("Open", BackupPlan::kSharedWithPool, "");
    addShared("Guarded", BackupPlan::kSharedWithPool, "pw");
    addShared("Private", BackupPlan::kUserKey, "pw");
    BackupPlan deleted = addShared("Deleted", BackupPlan::kSharedWithPool, "");
    ASSERT_TRUE(store.deleteBackupPlan(deleted));
    BackupPlan favorite = addShared("Favourite", BackupPlan::kPoolKey, "");
    favorite.favorite = true;
    ASSERT_TRUE(store.updateBackupPlan(favorite));

    std::vector<SharedBackupPlan> shared;
    ASSERT_TRUE(store.getSharedBackupPlans(shared));
    // Of the five plans, Private and Favourite have other policies and Deleted is gone, which
    // leaves Open and Guarded.
    ASSERT_EQ(2u, shared.size());
    EXPECT_EQ("Open", shared[0].name);
    EXPECT_FALSE(shared[0].passwordProtected);
    EXPECT_EQ("Guarded", shared[1].name);
    EXPECT_TRUE(shared[1].passwordProtected);
    EXPECT_TRUE(shared[1].isValid());

    std::vector<SharedBackupPlan> names;
    ASSERT_TRUE(store.getBackupPlanNames(names));
    ASSERT_EQ(4u, names.size());
    // This list covers the four live plans of any policy and leaves passwordProtected false, even
    // for Guarded. The field has a meaning only in the result of getSharedBackupPlans.
    for (const SharedBackupPlan& plan : names)
        EXPECT_FALSE(plan.passwordProtected) << plan.name;

    int count = 0;
    // Counts Open, Guarded and Deleted, so the number can be higher than the size of the list read
    // above.
    ASSERT_TRUE(store.countSharedBackupPlans(count));
    EXPECT_EQ(3, count) << "deleted plans are counted too";

    std::vector<BackupPlan> favorites;
    ASSERT_TRUE(store.getFavoriteBackupPlans(favorites));
    ASSERT_EQ(1u, favorites.size());
    EXPECT_EQ("Favourite", favorites[0].name);
}

TEST_F(BackupPlanStoreTest, DeletingAPlanThatWasNotReadFails)
{
    BackupPlan plan = addPlan("Plan");
    BackupPlan unread;
    // The GUID is right, but no read or add has made the object valid. The store refuses it before
    // touching the row, as the unchanged flags show.
    unread.backupPlanGUID = plan.backupPlanGUID;
    EXPECT_FALSE(store.deleteBackupPlan(unread));
    EXPECT_EQ("Invalid backup plan", store.getLastError());
    EXPECT_EQ("0|1|1", flags(plan));
}

// A plan with one row in each dependent table.
class PlanDeletionTest : public BackupPlanStoreTest {
protected:
    void SetUp() override
    {
        // The override hides the inherited preparation, so it has to be called before addPlan uses
        // the database.
        BackupPlanStoreTest::SetUp();
        plan = addPlan("Plan");
        other = addPlan("Other");
        // Both plans get the same rows, so a cascade step that forgot its GUID condition would
        // show up in the counts of the other plan.
        for (const BackupPlan* p : {&plan, &other}) {
            ASSERT_TRUE(zarv::data::StorageDestinationStore(&session).addDestination({p->backupPlanGUID, "node"}));
            ASSERT_TRUE(zarv::data::ScheduleEntryStore(&session).setScheduleEntries(
                p->backupPlanGUID, {{p->backupPlanGUID, 1, 60}, {p->backupPlanGUID, 2, 480}}));
            zarv::data::FileTypeSelectionRule typeRule;
            typeRule.backupPlanGUID = p->backupPlanGUID;
            typeRule.fileTypeID = 1;
            ASSERT_TRUE(zarv::data::FileTypeSelectionRuleStore(&session).saveFileTypeSelectionRule(typeRule));
            for (const char* text : {"/home", "/tmp"}) {
                zarv::data::FileSelectionRule rule;
                rule.rule = text;
                ASSERT_TRUE(zarv::data::FileSelectionRuleStore(&session).addFileSelectionRule(*p, rule));
            }
        }
    }

    // Row counts of the plan in the dependent tables: destinations, schedule
    // entries, file-type rules, live selection rules, tombstones.
    std::string dependents(const BackupPlan& p)
    {
        const std::string where = " WHERE backupPlanGUID = '" + p.backupPlanGUID + "'";
        // Selection rules are counted by their flag because deletion keeps them as tombstones,
        // while rows of the other three tables really disappear.
        return std::to_string(queryInt("SELECT COUNT(*) FROM StorageDestination" + where)) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM ScheduleEntry" + where)) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM FileTypeSelectionRule" + where)) + " " +
               std::to_string(queryInt("SELECT COUNT(*) FROM FileSelectionRule" + where + " AND isDeleted = 0")) +
               " " + std::to_string(queryInt("SELECT COUNT(*) FROM FileSelectionRule" + where + " AND isDeleted = 1"));
    }

    BackupPlan plan;
    // Never deleted; its counts are the control for what happens to the first plan.
    BackupPlan other;
};

TEST_F(PlanDeletionTest, DeletionMarksThePlanAndCascadesIntoItsRowsOnly)
{
    // One destination, two schedule entries, one file-type rule, two live selection rules, no
    // tombstone. After the deletion the first four are 0 and the two selection rules have moved to
    // the last place.
    ASSERT_EQ("1 2 1 2 0", dependents(plan));
    ASSERT_TRUE(store.deleteBackupPlan(plan)) << store.getLastError();
    EXPECT_EQ("1", flags(plan).substr(0, 1));
    EXPECT_EQ("0 0 0 0 2", dependents(plan));
    EXPECT_EQ("1 2 1 2 0", dependents(other));
}

TEST_F(PlanDeletionTest, AFailingCascadeStepLeavesEverythingAsItWas)
{
    // The last step of the cascade fails.
    session << "CREATE TRIGGER keepSchedules BEFORE DELETE ON ScheduleEntry BEGIN SELECT RAISE(ABORT, 'schedules "
               "are kept'); END",
        now;
    // The set-up has already marked the database dirty. The marker is removed so that its absence
    // at the end shows that a failed deletion leaves none.
    zarv::data::KeyValueStore(&session).deleteValue("IsDirty");
    EXPECT_FALSE(store.deleteBackupPlan(plan));
    EXPECT_NE(std::string::npos, store.getLastError().find("schedules are kept")) << store.getLastError();
    // The earlier steps had already changed rows when the trigger aborted the last one, so
    // unchanged flags and counts mean that the whole deletion was rolled back.
    EXPECT_EQ("0|1|1", flags(plan));
    EXPECT_EQ("1 2 1 2 0", dependents(plan));
    EXPECT_EQ("<absent>", keyValue("IsDirty"));
    // A transaction left open here would swallow later writes on this session until somebody ended
    // it.
    EXPECT_FALSE(zarv::data::isInTransaction(session));
}

// The table as older versions of the agent left it.
class BackupPlanUpgradeTest : public zarv::test::EmptyDatabaseTest {
protected:
    void SetUp() override
    {
        // Upgrading needs the version table, and a successful add writes its dirty marker through
        // the key-value store. The plan table itself is left to each test.
        ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
        ASSERT_TRUE(zarv::test::initializeStore<zarv::data::KeyValueStore>(session));
    }

    // Runs the creation step and the upgrades from 2 up to the given version directly, since
    // initialize() would go on to the latest. Version 1 runs no upgrade at all. The version is
    // recorded last; without it initialize() would take the table for a new one and create it
    // again.
    void createAtVersion(int version)
    {
        BackupPlanStore old(&session);
        old.createSchema("BackupPlan");
        for (int step = 2; step <= version; ++step)
            old.upgradeSchema("BackupPlan", step);
        ASSERT_TRUE(zarv::data::setSchemaVersion(version, "BackupPlan", session));
    }

    std::vector<std::string> allRows()
    {
        // Names its columns, so rows compare equal even if an upgrade rebuilds the table with
        // another column order.
        return queryRows("SELECT backupPlanGUID, name, replicationCntDesired, maxFileSize, fileTypeExcludeMode, "
                         "versionPolicyType, versionPolicyParams, sharingPolicy, sharingPassword, isDeleted, "
                         "favorite, repCountChanged, storageDestinationsChanged FROM BackupPlan ORDER BY name");
    }
};

TEST_F(BackupPlanUpgradeTest, VersionFourToFiveKeepsEveryRowAndFreesDeletedNames)
{
    // The insert below names no columns, so its 13 values follow the column order of version 4.
    // One row is deleted and full, the other is live and has NULLs, so both kinds pass through the
    // upgrade.
    createAtVersion(4);
    session << "INSERT INTO BackupPlan VALUES ('g1', 'Gone', 2, 10, 0, 2, '3', 2, 'pw', 1, 1, 0, 0), "
               "('g2', 'Live', 1, 20, 1, 4, NULL, 0, NULL, 0, 0, 1, 0)",
        now;
    const std::vector<std::string> before = allRows();

    BackupPlanStore store(&session);
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(5, zarv::data::getSchemaVersion("BackupPlan", session));
    EXPECT_EQ(before, allRows());
    EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'BackupPlanOld'"));

    BackupPlan reused;
    reused.name = "Gone";
    EXPECT_TRUE(store.addBackupPlan(reused)) << store.getLastError();
    // The same name check still refuses a name held by a live plan, so the upgrade has freed only
    // the deleted one.
    reused.name = "Live";
    EXPECT_FALSE(store.addBackupPlan(reused));
}

TEST_F(BackupPlanUpgradeTest, VersionOneRowsGainTheLaterColumnsAndLimitsInMegabytes)
{
    createAtVersion(1);
    session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
               "VALUES ('g1', 'Old', 2, 5242880, 0)",
        now;
    BackupPlanStore store(&session);
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    // 5242880 bytes divided by 1048576 give the limit of 5. The columns added later take their
    // defaults, among them policy type 4 and both change flags set, so an old plan is handled like
    // a new one.
    EXPECT_EQ((std::vector<std::string>{"g1|Old|2|5|1|4||0|<NULL>|0|0|1|1"}), allRows());
}

} // namespace
