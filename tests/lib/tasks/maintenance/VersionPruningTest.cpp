/*
 * Tests pruning from the policy of a plan down to the versions left in the catalog and the DELETE
 * requests sent to the service. It covers the ways in which pruning starts: a task for one file, a
 * task for the whole pool, a queued task, and the signal that a new version was stored. Versions
 * are numbered from 1 in the order a test adds them, and the expected results are those numbers.
 * Locked, unfinished and skipped versions are neither deleted nor counted towards the number to
 * keep.
 */
#include "FakeSchedulingClock.h"
#include "FileCatalogFixture.h"
#include "IdentityCatalog.h"
#include "TraceCapture.h"

#include "datastore/KeyValueStore.h"
#include "tasks/TaskSchedulerBackup.h"
#include "tasks/VersionPolicyManager.h"
#include "tasks/VersionPolicyMaintenanceTask.h"
#include "utils/NotificationCenter.h"

#include <Poco/Timespan.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <thread>

namespace zarv::test {
namespace {

using backup::tasks::VersionPolicyMaintenanceTask;
using data::FileInfo;
using data::StoredFileVersion;

// Both the fake clock and the ages of the versions start from this moment, so an age in days falls
// into a known smart range.
const Poco::DateTime kNow(2026, 6, 10, 12, 0);

Poco::DateTime daysAgo(int days) {
    return kNow - Poco::Timespan(days, 0, 0, 0, 0);
}

// Describes one version to create. The defaults give an ordinary stored version from today that
// may be pruned. Tests fill the fields by position, so their order matters.
struct VersionSpec {
    int daysAgo = 0;
    StoredFileVersion::Status status = StoredFileVersion::StatusStored;
    bool locked = false;
    bool skipped = false;
};

class VersionPruning : public ::testing::Test, protected PoolAtService {
protected:
    // The clock is set before anything else, so service and catalog start at the fixed time.
    VersionPruning() {
        clock->setNow(kNow.timestamp());
        startService();
        catalog = std::make_unique<IdentityCatalog>(identity.vaultringID, identity.userID);
    }

    // Versions are added in the order of the specs, so the specs should run from oldest to newest
    // for the numbers to match the ages.
    FileInfo fileWith(const std::string& plan, const std::vector<VersionSpec>& specs,
                      FileInfo::Types type = FileInfo::File) {
        const FileInfo file = catalog->addFile(plan, "/home/u/" + createRandomUuidString(), type);
        for (const VersionSpec& spec : specs) {
            const StoredFileVersion version = catalog->addVersion(file, daysAgo(spec.daysAgo), spec.status);
            if (spec.locked)
                catalog->setVersionColumn(version, "state", 1);
            if (spec.skipped)
                catalog->setVersionColumn(version, "skipState", 1);
        }
        return file;
    }

    // All versions get the same date, which leaves the version number to tell older from newer.
    static std::vector<VersionSpec> stored(int count, int daysAgo = 0) {
        return std::vector<VersionSpec>(count, VersionSpec{daysAgo});
    }

    // Prunes in the calling thread, so the result can be checked right after.
    void pruneOne(const FileInfo& file) {
        VersionPolicyMaintenanceTask("VPMaint-test", catalog->identity, file).execute();
    }

    std::size_t deletesSent() {
        std::size_t deletes = 0;
        // The comparison adds 1 for a DELETE and 0 for other methods.
        for (const auto& request : service->requests())
            deletes += request.method == "DELETE";
        return deletes;
    }

    InstalledFakeClock clock;
    std::unique_ptr<IdentityCatalog> catalog;
    TraceCapture trace;
};

TEST_F(VersionPruning, PoliciesDeleteTheOldestPrunableVersions) {
    struct Case {
        const char* name;
        int type;
        const char* params;
        std::vector<VersionSpec> versions;
        std::vector<int> remaining;
    };
    // Five prunable versions and a locked sixth. Keeping 3 leaves 3, 4 and 5, and the locked one
    // stays on top of that.
    std::vector<VersionSpec> keepThree = stored(5);
    keepThree.push_back({0, StoredFileVersion::StatusStored, true});
    // The unfinished fifth version does not count as the one to keep, so version 4 stays beside
    // it.
    std::vector<VersionSpec> noVersioning = stored(4);
    noVersioning.push_back({0, StoredFileVersion::StatusStoring});
    // In the smart case the oldest version is 30 days old, which brings the range of 14 to 20
    // days. Versions 2, 3 and 4, aged 19, 18 and 17 days, fall into it and the newest, 4, stays.
    // Version 1 is alone in its range and version 5 is too recent for any. With an oldest version
    // of 10 days there are no ranges and nothing goes.
    const Case cases[] = {
        {"keep 3, version 6 locked", 2, "3", keepThree, {3, 4, 5, 6}},
        {"keep abc", 2, "abc", stored(4), {1, 2, 3, 4}},
        {"keep 0", 2, "0", stored(3), {1, 2, 3}},
        {"keep -2", 2, "-2", stored(3), {1, 2, 3}},
        {"every version", 3, "", stored(6), {1, 2, 3, 4, 5, 6}},
        {"no versioning, version 5 unfinished", 1, "", noVersioning, {4, 5}},
        {"smart version", 4, "", {{30}, {19}, {18}, {17}, {0}}, {1, 4, 5}},
        {"smart version, oldest 10 days old", 4, "", {{10}, {9}, {8}, {7}, {6}, {5}}, {1, 2, 3, 4, 5, 6}},
        {"skipped versions and deletion records",
         2,
         "1",
         {{5}, {4, StoredFileVersion::StatusStored, false, true}, {3, StoredFileVersion::StatusDeleted}, {2}},
         {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plan = catalog->addPlan(c.name, c.type, c.params);
        const FileInfo file = fileWith(plan, c.versions);
        // Drops the requests of the previous case, so that the deletes are counted per case.
        service->clearRequests();
        pruneOne(file);
        EXPECT_EQ(c.remaining, catalog->versionNumbers(file));
        // Deletion records are left out, as they appear neither among the remaining versions nor
        // in a DELETE. In the first case 6 live versions less 4 remaining make 2 requests.
        const std::size_t live = std::count_if(c.versions.begin(), c.versions.end(), [](const VersionSpec& v) {
            return v.status != StoredFileVersion::StatusDeleted;
        });
        EXPECT_EQ(live - c.remaining.size(), deletesSent()); // one chunk per deleted version
    }
    // The two lines come from "keep 0" and "keep -2". Such a count is reported and nothing is
    // pruned, instead of everything being deleted.
    EXPECT_EQ(2u, trace.countStartingWith("VersionPolicyManager::pruneVersionList: Keep Versions count below 1"));
}

// Pruning works from a list read earlier, so a version can change in between. The policy would
// delete 1, 2 and 3; the lock on 2 must be noticed at the moment of deletion although the list
// still shows it as prunable.
TEST_F(VersionPruning, AVersionLockedAfterTheListWasReadIsNotDeleted) {
    const std::string plan = catalog->addPlan("no versioning", 1, "");
    const FileInfo file = fileWith(plan, stored(4));
    Poco::Data::Session session = catalog->session();
    data::StoredFileVersionStore store(&session);
    data::StoredFileVersionStore::VersionList prunable;
    ASSERT_TRUE(store.getUnskippedVersionsInState(file.fileInfoGUID, prunable));
    ASSERT_EQ(4u, prunable.size());
    const StoredFileVersion second = *std::next(prunable.begin());
    ASSERT_TRUE(store.setState(second, StoredFileVersion::StateProtected)); // as the UI locks it

    service->clearRequests();
    VersionPolicyMaintenanceTask task("VPMaint-test", catalog->identity, file);
    backup::versionpolicy::VersionPolicyManager manager(task);
    // Called directly with the old list, because a normal run would read a fresh one and miss the
    // situation.
    manager.pruneVersionList(catalog->identity, versionpolicy::VersionPolicy(1, ""), prunable);

    EXPECT_EQ((std::vector<int>{2, 4}), catalog->versionNumbers(file));
    EXPECT_EQ(2u, deletesSent());
    // The origin ID of a chunk starts with the file's GUID and the version's ID. The closing dot
    // stops an ID such as 1 from matching 12.
    const std::string secondsOrigin = file.fileInfoGUID + "." + std::to_string(second.id) + ".";
    for (const auto& request : service->requests()) {
        if (request.method == "DELETE") {
            // Position 0 would mean that the signature starts with the locked version's origin.
            // Any other result, including not found, is fine.
            EXPECT_NE(0u, request.header("X-Signature").find(secondsOrigin)) << request.path;
        }
    }
}

// Without a live plan there is no policy to apply, so the file keeps all its versions and a line
// is logged. The folder is turned away without any log line, which shows that its kind is checked
// before the policy is looked up.
TEST_F(VersionPruning, FilesWithoutALivePlanOrOfAnotherKindAreLeftAlone) {
    const std::string plan = catalog->addPlan("gone", 1);
    const FileInfo orphan = fileWith(plan, stored(3));
    const FileInfo folder = fileWith(plan, stored(3), FileInfo::Folder);
    catalog->deletePlan(plan);
    pruneOne(orphan);
    EXPECT_TRUE(
        trace.hasLine("VersionPolicyManager::pruneFileVersions: getVersionPolicyToUse returned false. Skipping pruning."));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), catalog->versionNumbers(orphan));

    // Starts the capture afresh, so that the line logged for the first file does not count.
    trace.attach();
    pruneOne(folder);
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), catalog->versionNumbers(folder));
    EXPECT_EQ(0u, deletesSent());
}

// Cancels in the middle of a whole-pool pass. The deletion under way is completed, nothing further
// is deleted, and the closing lines still appear.
TEST_F(VersionPruning, ACancelKeepsWhatWasDeletedAndStillLogsTheClosingLines) {
    const std::string plan = catalog->addPlan("long", 1);
    const FileInfo first = fileWith(plan, stored(4));
    const FileInfo second = fileWith(plan, stored(4));
    auto task = boost::make_shared<VersionPolicyMaintenanceTask>("VersionPolicyMaintenance-x", catalog->identity);
    {
        Poco::Data::Session s = catalog->session();
        // The signal marks the change from clean to dirty, so the stored mark is removed to make
        // the first deletion raise it.
        ASSERT_TRUE(data::KeyValueStore(&s).deleteValue("IsDirty"));
    }
    // The first deletion marks the catalog dirty; the cancel comes right then.
    auto connection = getBackupNotificationCenter()->databaseDirty.connect([&](const VRIdentifier&) { task->cancel(); });
    task->execute();
    // The handler refers to the local task, so it must not stay connected beyond this test.
    connection.disconnect();

    // A full prune would have left version 4 alone. Version 1 is the single deletion made before
    // the cancel took hold.
    EXPECT_EQ((std::vector<int>{2, 3, 4}), catalog->versionNumbers(first));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), catalog->versionNumbers(second));
    EXPECT_EQ(1u, deletesSent());
    const auto lines = trace.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("End of Version Pruning...", lines[lines.size() - 2]);
}

// The task name holds the pool's ID but not the user, so both tasks have the same name. The
// conflict check must therefore look at the whole identity: two tasks of the same user conflict,
// those of two users do not.
TEST_F(VersionPruning, WholePoolTasksOfTwoUsersOfAPoolDoNotConflict) {
    IdentityCatalog other(catalog->identity.vaultringID);
    backup::tasks::VersionPolicyMaintenanceTaskCreator creator("VersionPolicyMaintenance");
    const auto mine = creator.createTask(catalog->identity);
    const auto theirs = creator.createTask(other.identity);
    EXPECT_EQ("VersionPolicyMaintenance-" + catalog->identity.vaultringID.toString(), mine->name());
    EXPECT_EQ(mine->name(), theirs->name());
    EXPECT_FALSE(mine->conflictsWith(theirs));
    EXPECT_TRUE(mine->conflictsWith(creator.createTask(catalog->identity)));
    EXPECT_EQ(Task::VersionPolicy, mine->type());
    EXPECT_EQ((std::list<int>{0, 1, 2, 3}), mine->waitForTypes());
}

// The scheduler's timer task connects pruning to the signal for stored versions while it exists.
// The result is checked straight after the signal, without waiting, because the work is done in
// the emitting thread.
TEST_F(VersionPruning, NewVersionsArePrunedOnTheEmittingThreadWhileTheDispatcherExists) {
    const std::string plan = catalog->addPlan("hooked", 2, "2");
    const FileInfo file = fileWith(plan, stored(4));
    Poco::AutoPtr<backup::tasks::TaskSchedulerBackupTimerTask> dispatcher(
        new backup::tasks::TaskSchedulerBackupTimerTask);
    getBackupNotificationCenter()->fileVersionStored(catalog->identity, file);
    EXPECT_EQ((std::vector<int>{3, 4}), catalog->versionNumbers(file));

    // Releases the last reference and with it the connection. The fifth version then stays,
    // although the plan keeps 2.
    dispatcher.reset();
    catalog->addVersion(file, kNow);
    getBackupNotificationCenter()->fileVersionStored(catalog->identity, file);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), catalog->versionNumbers(file));
}

// Announcing many files within one run may share work between them, but must not change the
// outcome for any of them. The cases cover files with and without ranges, an unfinished version
// alone, a link, and a second plan with another policy.
TEST_F(VersionPruning, FilesAnnouncedTogetherArePrunedAsEachAloneWouldBe) {
    Poco::AutoPtr<backup::tasks::TaskSchedulerBackupTimerTask> dispatcher(
        new backup::tasks::TaskSchedulerBackupTimerTask);
    const std::string smart = catalog->addPlan("smart", 4, "");
    const std::string keep = catalog->addPlan("keep 2", 2, "2");
    struct Case {
        FileInfo file;
        std::vector<int> remaining;
    };
    // Older versions that are no prunable ones would bring the ranges that take version 5.
    const std::vector<VersionSpec> unprunableOldest = {{40, StoredFileVersion::StatusStored, true},
                                                       {40, StoredFileVersion::StatusStored, false, true},
                                                       {40, StoredFileVersion::StatusStoring},
                                                       {14},
                                                       {14},
                                                       {0}};
    // The link shows that the signal prunes links too: versions 1 to 3, aged 50, 45 and 44 days,
    // share the range of 28 to 55 days and the newest of them stays.
    std::vector<Case> cases = {
        {fileWith(smart, {{30}, {19}, {18}, {17}, {0}}), {1, 4, 5}},
        {fileWith(smart, {{10}, {9}, {8}}), {1, 2, 3}},
        {fileWith(smart, unprunableOldest), {1, 2, 3, 4, 5, 6}},
        {fileWith(smart, {{30, StoredFileVersion::StatusStoring}}), {1}},
        {fileWith(smart, {{50}, {45}, {44}, {0}}, FileInfo::SymbolicLink), {3, 4}},
        {fileWith(keep, stored(4)), {3, 4}},
    };
    const FileInfo later = fileWith(smart, {{30}, {19}, {18}, {0}}); // not announced with the others
    const FileInfo twice = fileWith(smart, {{30}, {19}, {18}, {0}});
    // Listed twice because it is announced twice below.
    std::vector<FileInfo> announced = {twice, twice};
    for (const Case& c : cases)
        announced.push_back(c.file);
    {
        backup::tasks::SingleFilePruningRun run;
        // The run learns which files to expect before the first of them is announced.
        run.expect(catalog->identity, announced);
        const auto announce = [&](const FileInfo& file) {
            getBackupNotificationCenter()->fileVersionStored(catalog->identity, file);
        };
        announce(twice); // 2 goes
        // Version 5 joins 3 in the range of 14 to 20 days: the second prune
        // of the file reads it and deletes 3.
        catalog->addVersion(twice, daysAgo(16));
        announce(twice);
        for (const Case& c : cases)
            announce(c.file);
        // Not among the expected files, yet it must be pruned by the same rules: 2 and 3 share a
        // range and 3 stays.
        announce(later);
    }
    // Checked after the block, when the run object is gone.
    EXPECT_EQ((std::vector<int>{1, 4, 5}), catalog->versionNumbers(twice));
    for (const Case& c : cases)
        EXPECT_EQ(c.remaining, catalog->versionNumbers(c.file)) << c.file.sourcePath;
    EXPECT_EQ((std::vector<int>{1, 3, 4}), catalog->versionNumbers(later));
}

// The queued task runs on another thread, so the test looks at the catalog until one version is
// left. If that takes longer than 30 seconds the loop gives up and the last check reports what
// remains.
TEST_F(VersionPruning, ASingleFileTaskCanBeQueued) {
    const std::string plan = catalog->addPlan("queued", 1);
    const FileInfo file = fileWith(plan, stored(3));
    backup::tasks::queueSingleFileVersionPolicyTask(catalog->identity, file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (catalog->versionNumbers(file).size() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ((std::vector<int>{3}), catalog->versionNumbers(file));
}

// Created without a file, the task walks through the pool and leaves the newest version of both
// plain files. The link keeps its two versions.
TEST_F(VersionPruning, TheWholePoolPassPrunesEveryPlainFile) {
    const std::string plan = catalog->addPlan("all", 1);
    const FileInfo first = fileWith(plan, stored(2));
    const FileInfo second = fileWith(plan, stored(3));
    const FileInfo link = fileWith(plan, stored(2), FileInfo::SymbolicLink); // only the hook prunes links
    backup::tasks::VersionPolicyMaintenanceTaskCreator("VersionPolicyMaintenance")
        .createTask(catalog->identity)
        ->execute();
    EXPECT_EQ((std::vector<int>{2}), catalog->versionNumbers(first));
    EXPECT_EQ((std::vector<int>{3}), catalog->versionNumbers(second));
    EXPECT_EQ((std::vector<int>{1, 2}), catalog->versionNumbers(link));
    EXPECT_TRUE(trace.hasLine("End of Version Pruning..."));
}

} // namespace
} // namespace zarv::test
