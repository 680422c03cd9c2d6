/*
 * Runs the file monitor subsystem over temporary folders and plan catalogs, and checks what
 * reaches the catalog rows, the watches and the trace. A case writes rules and files, starts the
 * subsystem, waits for its scan, then changes files or sends a plan signal and polls until the
 * effect shows. Cases that need the monitor to stand still hold the catalog's write lock from a
 * session of their own, so its next write waits. Registered identities, monitor settings and the
 * watch limit belong to the whole process, so the cases and fixtures put them back.
 */
#include "../FileMonitorTestSupport.h"
#include "FullDataFolder.h"
#include "TraceCapture.h"
#include "WaitUntil.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/VaultRingStore.h"
#include "filemonitor/FileManagementSubsystem.h"
#include "filemonitor/FileManager.h"
#include "filemonitor/FileMonitorSettings.h"
#include "filemonitor/ProcessMonitorRunnable.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/Folders.h"
#include "utils/NotificationCenter.h"

#include <Poco/AutoPtr.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
// Matched as a prefix: counting these lines counts the scans that traced one, whatever follows the
// text.
const std::string kScanLine = "file scanning took  ";

class FileManagerTest : public ::testing::Test {
protected:
    // Identities are forgotten here too, as another suite of the program may have left some
    // registered.
    FileManagerTest() : files(tree.root()), data(tree.path("data")) { forgetEveryIdentity(); }
    // The scan covers every registered identity: none of this case's may reach the next.
    ~FileManagerTest() override {
        // The monitor ends first, so that no run is using the identities or the tree when they go.
        stop();
        forgetEveryIdentity();
    }

    // Call stop() before a second start(): the assignment drops an earlier subsystem without
    // uninitializing it.
    void start() {
        // The AutoPtr takes over the reference the new object is born with, so no duplicate() is
        // needed.
        subsystem = new vrfm::FileManagementSubsystem;
        subsystem->initialize(*CatalogTestProcess::application);
    }

    // Runs from the destructor as well, after cases that have already called it: the null check
    // makes the second call do nothing.
    void stop() {
        if (subsystem)
            subsystem->uninitialize();
        // uninitialize() has to come before this, since the pointer is gone afterwards.
        subsystem.reset();
    }

    // Belongs to the current run: a restart puts another object in its place, so fetch it again
    // after a plan change or a rescan.
    boost::shared_ptr<vrfm::ScanData> scanData() { return subsystem->fileManager()->runnable().scanData(); }

    // One file of that name in each of that many folders below data; then
    // the monitor is started and its scan has ended.
    void startOnFolders(int folders, const std::string& name) {
        for (int folder = 0; folder < folders; ++folder)
            files.file("data/d" + std::to_string(folder) + "/" + name, "f");
        start();
        subsystem->waitForScan();
    }

    // A job's wait for the monitor, from now.
    bool waitForChanges() { return subsystem->waitForMonitor("Watched", std::chrono::steady_clock::now()); }

    // The slots run in the caller's thread, and the restart waits for the old run to end. A case
    // that holds the write lock while a run is recording therefore sends this from another thread,
    // or it would wait for itself. Once it returns, waitForScan() stands for the new run's scan.
    // Rule changes must be in the catalog before the call.
    void emitModified(PlanCatalog& catalog) {
        getBackupNotificationCenter()->backupPlanModified(catalog.identity, catalog.plan(catalog.planGUID));
    }

    // Resets every row, so that a flag seen later was set by a change made after this call.
    static void clearChanged(PlanCatalog& catalog) {
        Poco::Data::Session s = catalog.session();
        s << "UPDATE FileInfo SET hasChanged = 0", Poco::Data::Keywords::now;
    }

    // The order matters: tree is initialised before files and data, which are built from it, and
    // the subsystem, declared last, is destroyed while trace and tree still exist.
    TraceCapture trace;
    TemporaryTree tree;
    FileTreeBuilder files;
    const std::string data;
    Poco::AutoPtr<vrfm::FileManagementSubsystem> subsystem;
};

// Two catalogs, one run: both are scanned, then kept up to date through the watch alone.
TEST_F(FileManagerTest, EveryIdentityIsScannedOnceAndWatched) {
    PlanCatalog first, second;
    first.addRule(tree.path("one"));
    // One rule has a trailing separator and the other none; both are to select the folder's whole
    // tree.
    second.addRule(tree.path("two") + "/");
    const std::string a = files.file("one/a.txt", "a");
    files.file("two/sub/b.txt", "b");
    setModifiedSeconds(a, 1700000000);
    // A folder of enough entries for the scan to share its statuses out.
    constexpr int kMany = 70;
    // File i holds i + 1 bytes, from 1 for f0 to 70 for f69, so a status stored with the wrong
    // file shows as a wrong size.
    for (int i = 0; i < kMany; ++i)
        files.file("one/many/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i + 1), 'm'));

    start();
    subsystem->waitForScan();
    EXPECT_TRUE(first.row(a).isValid());
    for (int i = 0; i < kMany; ++i)
        EXPECT_EQ(first.row(tree.path("one/many/f" + std::to_string(i) + ".txt")).latestFileSize, i + 1) << i;
    EXPECT_TRUE(second.row(tree.path("two/sub/b.txt")).isValid());
    // Folder rows carry a trailing slash and file rows none, so the slash is part of the lookup.
    EXPECT_FALSE(first.row(tree.path("two/")).isValid()) << "each plan in its own catalog";
    // One line for two identities: a single scan covers them both.
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 1; }));
    EXPECT_TRUE(trace.contains("FileSelectionRule::fileScan full scanning " + tree.path("one/")));
    // Must hold before the changes below, which are to reach the catalogs through the watch.
    ASSERT_TRUE(scanData()->watching());

    clearChanged(first);
    // Only the time differs, by one second; content and size stay the same.
    setModifiedSeconds(a, 1700000001);
    EXPECT_TRUE(waitUntil([&] { return first.row(a).hasChanged; }));
    files.file("two/sub/new.txt", "n");
    EXPECT_TRUE(waitUntil([&] { return second.row(tree.path("two/sub/new.txt")).isValid(); }));
    // A watched subtree deleted: later changes are still dispatched.
    std::filesystem::remove_all(tree.path("two/sub"));
    files.file("two/later.txt", "l");
    EXPECT_TRUE(waitUntil([&] { return second.row(tree.path("two/later.txt")).isValid(); }));
    EXPECT_EQ(second.row(tree.path("two/sub/")).isValid(), false) << "versionless rows of the subtree removed";

    stop();
    // Still the first scan only, so the rows that came after it were recorded from watched changes
    // and not by a rescan.
    EXPECT_EQ(trace.countStartingWith(kScanLine), 1u);
}

// Leaving the plan treats rows by their versions: one with a stored version stays and loses its
// monitored flag, one without is deleted.
TEST_F(FileManagerTest, AnExcludeRuleTakesTheSubfolderOut) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/sub/versioned.txt", "v");
    files.file("data/sub/plain.txt", "p");
    files.file("data/top.txt", "t");
    start();
    subsystem->waitForScan();
    // Stands for a stored version without running a backup; plain.txt keeps none and is the
    // counterpart.
    catalog.setRowColumn(data + "/sub/versioned.txt", "numVersions", 1);

    // The second argument makes this an exclude rule, inside the folder the first rule includes.
    catalog.addRule(data + "/sub", true);
    emitModified(catalog);
    subsystem->waitForScan();

    EXPECT_FALSE(catalog.row(data + "/sub/versioned.txt").isMonitored);
    EXPECT_FALSE(catalog.row(data + "/sub/plain.txt").isValid());
    EXPECT_TRUE(catalog.row(data + "/sub/").isMonitored) << "present in the included folder";
    EXPECT_TRUE(catalog.row(data + "/top.txt").isMonitored);
    EXPECT_TRUE(catalog.row(data + "/").isMonitored);
    EXPECT_FALSE(catalog.row(tree.root() + "/").isMonitored) << "ancestors are selected by no rule";
    EXPECT_EQ(trace.countStartingWith(kScanLine) >= 1, true);
}

TEST_F(FileManagerTest, IncludeModeWithTypesAndADeletedPlan) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/sub/a.doc", "d");
    files.file("data/z.txt", "z");
    start();
    subsystem->waitForScan();

    // With the exclude mode off, the type rules list what is wanted: a.doc stays and z.txt leaves
    // the plan.
    catalog.setFileTypeExcludeMode(false);
    catalog.addTypeRule("doc");
    emitModified(catalog);
    subsystem->waitForScan();
    EXPECT_TRUE(catalog.row(data + "/sub/a.doc").isMonitored);
    EXPECT_FALSE(catalog.row(data + "/z.txt").isValid()) << "removed, then not wanted by type";
    EXPECT_TRUE(catalog.row(data + "/sub/").isMonitored) << "set monitored again by the scan";
    EXPECT_FALSE(catalog.row(data + "/").isMonitored) << "no listed extension; no reconciled folder holds it";

    const auto rowsBefore = catalog.rows().size();
    // The record goes before the signal is sent, so that the run it starts no longer finds the
    // plan.
    catalog.deletePlan(catalog.planGUID);
    getBackupNotificationCenter()->backupPlanDeleted(catalog.identity, catalog.planGUID);
    subsystem->waitForScan();
    EXPECT_EQ(catalog.rows().size(), rowsBefore) << "a deleted plan's rows stay";
    EXPECT_FALSE(scanData()->watching()) << "no plan has include rules";
}

// Holds a scan in its first folder, restarts the monitor under it and checks that a waiting job
// gets through and that the new run records the whole tree.
TEST_F(FileManagerTest, JobsWaitForTheCurrentScanAndAPlanChangeRestartsIt) {
    PlanCatalog catalog;
    catalog.addRule(data);
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 5; ++file)
            files.file("data/d" + std::to_string(folder) + "/f" + std::to_string(file), "");

    // The scan stays in its first folder while this connection holds the write lock.
    Poco::Data::Session blocker = catalog.session();
    auto lock = std::make_unique<data::PocoTransactionHelper>(blocker);
    start();
    auto job = std::async(std::launch::async, [this] { subsystem->waitForScan(); });
    EXPECT_EQ(job.wait_for(300ms), std::future_status::timeout) << "a job waits during the scan";
    // The walk has reached the rule's folder: its first write waits for the lock.
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith("FileSelectionRule::fileScan full scanning ") == 1; }));

    // A plan change now stops the walk after that folder and starts a new run.
    auto change = std::async(std::launch::async, [&] {
        getBackupNotificationCenter()->backupPlanCreated(catalog.identity, catalog.planGUID);
    });
    // The lock is kept until the running flag is down. Released earlier, the walk could finish all
    // its folders before the change reached it, and the abort would not be noticed.
    ASSERT_TRUE(waitUntil([] { return !vrfm::isFileMonitorRunning(); }));
    lock->commit();
    lock.reset();
    EXPECT_EQ(change.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(job.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(trace.count("BackupPlan::processFolderImpl noticed abort flag, bailing"), 1u);

    subsystem->waitForScan();
    // Each of the 20 folders gives 6 rows, its own and 5 files: 120. The data folder adds 1. The
    // ancestors are one more than the slashes in the root: for a root like /a/b these are /, /a/
    // and /a/b/, so 3, and 124 in all.
    EXPECT_EQ(catalog.rows().size(), 20u * 6 + 1 + std::count(tree.root().begin(), tree.root().end(), '/') + 1)
        << "every entry, the folder and its ancestors when the wait returns";
    // The interrupted run traces its line too, so two runs make two lines.
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 2; }));
    const auto again = std::chrono::steady_clock::now();
    subsystem->waitForScan();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms) << "after the scan a job goes on at once";
}

// The same queued changes are waited for twice: first with a limit too short for the held lock,
// then with one long enough for the lock to be released.
TEST_F(FileManagerTest, AJobWaitsForTheChangesQueuedBeforeItsStartWithinALimit) {
    PlanCatalog catalog;
    catalog.addRule(data);
    std::vector<std::string> paths;
    for (int folder = 0; folder < 10; ++folder)
        for (int file = 0; file < 10; ++file)
            paths.push_back(files.file("data/d" + std::to_string(folder) + "/f" + std::to_string(file), "x"));
    // A fixed start time, so that the time set later is a change for each file.
    for (const std::string& path : paths)
        setModifiedSeconds(path, 1600000000);
    start();
    subsystem->waitForScan();
    EXPECT_TRUE(waitForChanges()) << "nothing waits: at once";
    clearChanged(catalog);

    // The monitor records nothing while this connection holds the catalog's write lock.
    Poco::Data::Session blocker = catalog.session();
    auto lock = std::make_unique<data::PocoTransactionHelper>(blocker);
    for (const std::string& path : paths)
        setModifiedSeconds(path, 1600000100);
    vrfm::FileMonitorSettings settings;
    // The lock is held for longer than this, so the wait can only end at the limit and return
    // false.
    settings.monitorWaitMs = 200;
    vrfm::setFileMonitorSettings(settings);
    EXPECT_FALSE(waitForChanges());
    ASSERT_EQ(trace.countStartingWith("backup job of plan 'Watched': the file monitor had not recorded the changes "
                                      "queued before the job's start after "),
              1u);
    EXPECT_TRUE(trace.contains("(limit 200 ms, "));
    EXPECT_FALSE(trace.contains("(0 folders")) << "the folders still waiting are named";

    // Far more than the recording needs: a true result now means the changes were recorded.
    settings.monitorWaitMs = 60000;
    vrfm::setFileMonitorSettings(settings);
    // Waits in another thread because this one has to release the lock.
    auto job = std::async(std::launch::async, [this] { return waitForChanges(); });
    EXPECT_EQ(job.wait_for(300ms), std::future_status::timeout);
    lock->commit();
    lock.reset();
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(job.get());
    // Read without polling: the rows must be complete at the moment the wait returns.
    std::size_t marked = 0;
    for (const std::string& path : paths)
        marked += catalog.row(path).hasChanged ? 1 : 0;
    EXPECT_EQ(marked, paths.size()) << "all recorded when the wait returns";
    // Back to the defaults, as the settings would otherwise reach the next case.
    vrfm::setFileMonitorSettings({});

    // Uninitialized but not dropped, so the stopped subsystem can still be asked; the reset after
    // it keeps stop() from uninitializing it again.
    subsystem->uninitialize();
    EXPECT_TRUE(waitForChanges()) << "a stopped monitor holds no job";
    subsystem.reset();
}

// Two ways a run can end under a waiting job: after a restart the job still waits until the next
// run has recorded its changes, while the agent's stop lets it go.
TEST_F(FileManagerTest, AWaitingJobWaitsThroughAPlanChangeAndTheAgentsStopReleasesIt) {
    PlanCatalog catalog;
    catalog.addRule(data);
    std::vector<std::string> paths;
    for (int folder = 0; folder < 30; ++folder)
        for (int file = 0; file < 3; ++file)
            paths.push_back(files.file("data/d" + std::to_string(folder) + "/f" + std::to_string(file), "x"));
    for (const std::string& path : paths)
        setModifiedSeconds(path, 1600000000);
    start();
    subsystem->waitForScan();
    clearChanged(catalog);

    // Declared before the lock, so that a failed assertion releases the lock
    // before it waits for them.
    std::future<void> restart, scanJob, agentStop;
    // A future from std::async blocks in its destructor until its task has ended, and locals are
    // destroyed in reverse order of declaration.
    std::future<bool> job, changesJob;
    // The monitor records nothing while this connection holds the catalog's write lock.
    Poco::Data::Session blocker = catalog.session();
    auto lock = std::make_unique<data::PocoTransactionHelper>(blocker);
    for (const std::string& path : paths)
        setModifiedSeconds(path, 1600000100);
    job = std::async(std::launch::async, [this] { return waitForChanges(); });
    // The job must be waiting before the restart begins; otherwise it might start under the new
    // run and the case would show nothing about a restart.
    ASSERT_TRUE(waitUntil([&] { return subsystem->fileManager()->runnable().changeBarrier().holdsTickets(); }));
    restart = std::async(std::launch::async, [&] { emitModified(catalog); });
    // The run has to be told to stop while the lock still blocks it, or it could record the
    // changes itself.
    ASSERT_TRUE(waitUntil([] { return !vrfm::isFileMonitorRunning(); }));
    lock.reset(); // the run ends now, before it recorded the changes
    ASSERT_EQ(restart.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(job.get());
    std::size_t marked = 0;
    for (const std::string& path : paths)
        marked += catalog.row(path).hasChanged ? 1 : 0;
    // 30 folders of 3 files: all 90 rows must be marked, read at once without polling.
    ASSERT_EQ(marked, paths.size()) << "all recorded by the next run when the wait returns";
    EXPECT_TRUE(trace.contains("file monitor: restarted for a plan change while a backup job waits for it"));

    // A restart whose scan waits for the lock; then the agent stops.
    lock = std::make_unique<data::PocoTransactionHelper>(blocker);
    restart = std::async(std::launch::async, [&] { emitModified(catalog); });
    ASSERT_EQ(restart.wait_for(30s), std::future_status::ready) << "the idle run ends at once";
    scanJob = std::async(std::launch::async, [this] { subsystem->waitForScan(); });
    changesJob = std::async(std::launch::async, [this] { return waitForChanges(); });
    EXPECT_EQ(scanJob.wait_for(300ms), std::future_status::timeout);
    agentStop = std::async(std::launch::async, [this] { subsystem->uninitialize(); });
    // Shows that the stop has begun while the scan is still blocked; releasing the lock then lets
    // the run end.
    ASSERT_TRUE(waitUntil([] { return !vrfm::isFileMonitorRunning(); }));
    lock.reset();
    ASSERT_EQ(agentStop.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(scanJob.wait_for(5s), std::future_status::ready) << "a stopped monitor holds no job";
    ASSERT_EQ(changesJob.wait_for(5s), std::future_status::ready);
    // True although nothing more is recorded: a stop is not reported as a limit reached.
    EXPECT_TRUE(changesJob.get());
}

// Plan changes that keep coming restart the monitor before its scan ends: a
// job's wait for the scan ends at the limit, counted from the job's start,
// and says so.
TEST_F(FileManagerTest, AJobsWaitForTheScanEndsAtTheLimitWhilePlanChangesKeepComing) {
    PlanCatalog catalog;
    catalog.addRule(data);
    // A scan of this many folders lasts longer than the time between two changes.
    startOnFolders(2000, "f");

    vrfm::FileMonitorSettings settings;
    settings.monitorWaitMs = 1000;
    vrfm::setFileMonitorSettings(settings);

    std::atomic<bool> changing{true};
    // Each change returns only after its restart, so the pause of 10 ms is roughly what a new scan
    // gets before the next one.
    std::thread changes([&] {
        while (changing) {
            emitModified(catalog);
            std::this_thread::sleep_for(10ms);
        }
    });
    // A wait of 0 ms only asks: false means a scan is under way, which the job has to meet when it
    // starts.
    ASSERT_TRUE(waitUntil([&] { return !subsystem->fileManager()->runnable().waitForScanDone(0ms); }));
    // With 200 ms already gone, about 800 ms of the 1000 ms limit remain. The measured time counts
    // from the same point, so it must still reach 1000 ms.
    const auto started = std::chrono::steady_clock::now() - 200ms; // the job started a while ago
    auto job = std::async(std::launch::async, [&] { return subsystem->waitForMonitor("Watched", started); });
    const bool ended = job.wait_for(30s) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - started;
    changing = false;
    changes.join();
    vrfm::setFileMonitorSettings({});
    // Checked only after the join: leaving the case with a joinable thread would terminate the
    // program.
    ASSERT_TRUE(ended) << "the wait for the scan has no limit";
    EXPECT_FALSE(job.get());
    EXPECT_GE(waited, 1000ms);
    const auto lines =
        trace.linesStartingWith("backup job of plan 'Watched': the file monitor's scan had not ended after ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("(limit 1000 ms)"), std::string::npos) << lines.front();
    subsystem->waitForScan();
}

// A plan change while the catalog takes no writes (a full disk): the run
// still scans and watches, and records what comes once there is space.
TEST_F(FileManagerTest, APlanChangeWhileTheCatalogTakesNoWritesLeavesTheMonitorWatching) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/old/a.txt", "a");
    start();
    subsystem->waitForScan();
    catalog.addRule(data + "/old", true); // its rows leave the plan: a write
    {
        BudgetedDataFolder disk;
        // A budget of no bytes: the catalogs' writes fail from here until free().
        disk.leave(0);
        emitModified(catalog);
        // The second scan line shows that the failed write did not end the run. Waiting for it
        // before freeing the disk keeps that whole scan without space.
        ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 2; }));
        disk.free();
    }
    files.file("data/new.txt", "n");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/new.txt").isValid(); }));
}

TEST_F(FileManagerTest, LostChangesRunOneFullRescan) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/a.txt", "a");
    start();
    subsystem->waitForScan();
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 1; }));
    // Keeping this pointer keeps the first run's object alive, so the new one cannot have the same
    // address and the comparison below is sound.
    const auto firstRun = scanData();

    // As when the kernel's queue overflowed: changes were lost, everything is scanned again.
    firstRun->getMonitorContext()->data()->monitor->queue().markOverflow();
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 2; }));
    EXPECT_EQ(trace.count("ReadDirectoryChangesW queue overflowed. todo: signal full scan required"), 1u);
    EXPECT_NE(scanData(), firstRun);
    EXPECT_TRUE(waitUntil([&] { return scanData()->watching(); })) << "watching again";
    files.file("data/b.txt", "b");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/b.txt").isValid(); }));
}

TEST_F(FileManagerTest, AnIdentityWithoutACatalogIsSkippedAndTheOthersAreWatched) {
    const VaultRingID pool = newVaultRingID();
    {
        // Registers the identity without making a catalog for it, which is the state under test.
        Poco::Data::Session registry = data::getBackupRegistrySession();
        ASSERT_TRUE(data::backup::VaultRingStore(&registry).addIdentifier(pool, newUserID()));
    }
    std::list<VRIdentifier> identities;
    ASSERT_TRUE(data::VRIdentifierRegistry::instance()->getIdentifiers(identities));
    VRIdentifier brokenIdentity;
    // The registry is searched by the new pool, which no other identity shares, to get the
    // complete identifier.
    for (const auto& identity : identities)
        if (identity.vaultringID == pool)
            brokenIdentity = identity;
    ASSERT_TRUE(brokenIdentity.isValid());
    const std::string broken = brokenIdentity.toString();
    // Takes the identity out of the registry when the case ends, also when a failed assertion
    // leaves it early.
    struct Unregister {
        ~Unregister() {
            Poco::Data::Session registry = data::getBackupRegistrySession();
            data::backup::VaultRingStore(&registry).deleteIdentifier(identity);
        }
        VRIdentifier identity;
    } unregister{brokenIdentity};
    PlanCatalog healthy;
    healthy.addRule(data);
    files.file("data/a.txt", "a");

    start();
    auto waiter = std::async(std::launch::async, [this] { subsystem->waitForScan(); });
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(healthy.row(data + "/a.txt").isValid());
    ASSERT_TRUE(scanData()->watching());
    files.file("data/b.txt", "b");
    EXPECT_TRUE(waitUntil([&] { return healthy.row(data + "/b.txt").isValid(); }));
    // The part common to both checks: the prefix counts the skips, the full line also names the
    // missing catalog file.
    const std::string skipped = "file monitor: identity " + broken + " skipped, its catalog cannot be opened";
    EXPECT_EQ(trace.countStartingWith(skipped), 1u);
    EXPECT_EQ(trace.count(skipped + ": catalog file missing: " + data::backupDatabasePath(brokenIdentity)), 1u);
    EXPECT_FALSE(trace.contains("Null pointer"));
    EXPECT_FALSE(trace.contains("ProcessMonitorRunnable::newScanData exception, "));

    // Tried again at the next run.
    emitModified(healthy);
    subsystem->waitForScan();
    EXPECT_TRUE(waitUntil([&] { return trace.countStartingWith(skipped) == 2; }));
    // Stopped here because the identity is unregistered at the end of the body, before the
    // fixture's own stop().
    stop();
}

TEST_F(FileManagerTest, ARuleFolderMadeAgainIsWatchedAndReconciledInFull) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/old.txt", "o");
    start();
    subsystem->waitForScan();
    // A row with a version is kept when its file is gone, so its status can be followed below.
    catalog.setRowColumn(data + "/old.txt", "numVersions", 1);
    // Good only while this run lasts, since the shared pointer it comes from is dropped at the end
    // of the statement: nothing below may restart the monitor.
    const vrfm::DirectoryChangeMonitor& monitor = *scanData()->getMonitorContext()->data()->monitor;
    const std::size_t watchedBefore = monitor.watchCount(); // data, and what other catalogs watch

    // Moved away whole: removing it would delete old.txt first, which the
    // watch still sees as a deletion of its own.
    std::filesystem::rename(data, data + "-away");
    ASSERT_TRUE(waitUntil([&] { return monitor.watchCount() == watchedBefore - 1; }));
    EXPECT_EQ(catalog.row(data + "/old.txt").status, 1) << "a missing rule folder is no deletion";
    // Makes data, sub and the file in quick succession, so the file can be there before its folder
    // has a watch; reconciling the folder must find it.
    files.file("data/sub/made-before-its-watch.txt", "m");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/sub/made-before-its-watch.txt").isValid(); }));
    // The new data folder has no old.txt, and only now does its row go from status 1 to 2.
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/old.txt").status == 2; }));
    files.file("data/new.txt", "n");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/new.txt").isValid(); }));
    // With data alone watched at first, the count goes from 1 to 0 and then to 2.
    EXPECT_EQ(monitor.watchCount(), watchedBefore + 1) << "data and sub";
}

// Watches refused beyond a limit, as the kernel refuses them at its own, and
// a short check period; both restored afterwards.
class FileManagerWatchLimitTest : public FileManagerTest {
protected:
    // Both are set before a case starts the monitor, so its first run already meets the limit.
    FileManagerWatchLimitTest() {
        platform::setWatchLimitForTesting(5);
        vrfm::FileMonitorSettings settings;
        settings.unwatchedCheckPeriodMs = 300;
        vrfm::setFileMonitorSettings(settings);
    }
    ~FileManagerWatchLimitTest() override {
        // The base destructor would stop the monitor too late: it runs after this one, when the
        // limit is already lifted.
        stop();
        platform::setWatchLimitForTesting(-1);
        vrfm::setFileMonitorSettings({});
    }

    // Picks the alerts by their key, so that others in the same catalog do not disturb the counts.
    static std::vector<data::AlertEntry> unwatchedAlerts(PlanCatalog& catalog) {
        Poco::Data::Session s = catalog.session();
        std::vector<data::AlertEntry> alerts, matching;
        data::BackupAlertStore(&s).getAlerts(alerts);
        for (const auto& alert : alerts)
            if (alert.key == "file-monitor-unwatched")
                matching.push_back(alert);
        return matching;
    }
};

// Below the limit folders are watched, beyond it they are checked periodically; once the limit is
// lifted, they get their watches and the alert goes.
TEST_F(FileManagerWatchLimitTest, FoldersBeyondTheLimitAreCheckedAndAlerted) {
    PlanCatalog catalog;
    catalog.addRule(data);
    startOnFolders(10, "first.txt");
    vrfm::DirectoryChangeMonitor& monitor = *scanData()->getMonitorContext()->data()->monitor;
    EXPECT_LE(monitor.watchCount(), 5u);
    // The data folder and its 10 subfolders make 11; with at most 5 watched, at least 6 remain.
    EXPECT_GE(monitor.unwatchedFolders().size(), 6u);

    // Covers watched and unwatched folders alike: a file in either kind must be recorded, in the
    // latter by the periodic check.
    for (int folder = 0; folder < 10; ++folder)
        files.file("data/d" + std::to_string(folder) + "/later.txt", "l");
    for (int folder = 0; folder < 10; ++folder) {
        const std::string later = data + "/d" + std::to_string(folder) + "/later.txt";
        EXPECT_TRUE(waitUntil([&] { return catalog.row(later).isValid(); }, 10s)) << later;
    }
    ASSERT_TRUE(waitUntil([&] { return unwatchedAlerts(catalog).size() == 1; }, 10s));
    const data::AlertEntry alert = unwatchedAlerts(catalog).front();
    EXPECT_EQ(alert.type, data::kStorageSetupAlert);
    EXPECT_EQ(alert.text, "Some folders of your backup plans are not watched for changes (the system's limit of "
                          "inotify watches is reached); they are checked every 10 minutes instead.");
    EXPECT_TRUE(trace.contains("folders are not watched, the limit of inotify watches (user.max_inotify_watches = 5) "
                               "is reached"));
    std::this_thread::sleep_for(1s); // several checks: still one alert, dated once
    EXPECT_EQ(unwatchedAlerts(catalog).size(), 1u);

    // Nothing restarts the monitor here: the running one has to place the missing watches itself,
    // up to 11 for data and its subfolders.
    platform::setWatchLimitForTesting(-1);
    EXPECT_TRUE(waitUntil([&] { return monitor.unwatchedFolders().empty(); }, 10s));
    EXPECT_GE(monitor.watchCount(), 11u);
    EXPECT_TRUE(waitUntil([&] { return unwatchedAlerts(catalog).empty(); }, 10s));
    files.file("data/d9/watched.txt", "w");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(data + "/d9/watched.txt").isValid(); }));
}

TEST_F(FileManagerTest, TheDataFolderIsNeitherRecordedNorWatched) {
    std::string dataFolder = getDataPath();
    // Without this a trailing separator could leave removeFileName() at the same folder and not
    // the one above.
    trimTrailingSeparators(dataFolder);
    std::string above = dataFolder;
    removeFileName(above);
    PlanCatalog catalog;
    catalog.addRule(above);
    start();
    subsystem->waitForScan();
    // Searching backwards from position 0 tests for a prefix only. The slash spares siblings whose
    // names merely begin the same, and still catches the data folder's own row, as folder rows end
    // with one.
    for (const auto& row : catalog.rows())
        EXPECT_NE(row.sourcePath.rfind(dataFolder + "/", 0), 0u) << row.sourcePath;
    ASSERT_TRUE(scanData()->watching());
    EXPECT_EQ(scanData()->getMonitorContext()->data()->monitor->watchCount(), 1u) << "only the folder above";

    // Catalog writes change the data folder; none of them is dispatched.
    files.file("marker-not-watched", "x");
    catalog.addFile(catalog.planGUID, "/not/on/disk");
    std::string marker = above + "/after.txt";
    FileTreeBuilder(above).file("after.txt", "a");
    // The file is made after the catalog write, so by the time its row appears a change wrongly
    // dispatched from the data folder would have left its trace.
    EXPECT_TRUE(waitUntil([&] { return catalog.row(marker).isValid(); }));
    EXPECT_FALSE(trace.contains("the agent's data folder is never backed up"));
}

} // namespace
} // namespace zarv::test
