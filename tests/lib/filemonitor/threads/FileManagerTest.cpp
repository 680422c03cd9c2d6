#include "../FileMonitorTestSupport.h"
#include "TraceCapture.h"
#include "WaitUntil.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/VaultRingStore.h"
#include "filemonitor/FileManagementSubsystem.h"
#include "filemonitor/FileManager.h"
#include "filemonitor/ProcessMonitorRunnable.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/Folders.h"
#include "utils/NotificationCenter.h"

#include <Poco/AutoPtr.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
const std::string kScanLine = "file scanning took  ";

class FileManagerTest : public ::testing::Test {
protected:
    FileManagerTest() : files(tree.root()), data(tree.path("data")) { forgetEveryIdentity(); }
    // The scan covers every registered identity: none of this case's may reach the next.
    ~FileManagerTest() override {
        stop();
        forgetEveryIdentity();
    }

    void start() {
        subsystem = new vrfm::FileManagementSubsystem;
        subsystem->initialize(*CatalogTestProcess::application);
    }

    void stop() {
        if (subsystem)
            subsystem->uninitialize();
        subsystem.reset();
    }

    boost::shared_ptr<vrfm::ScanData> scanData() { return subsystem->fileManager()->runnable().scanData(); }

    void emitModified(PlanCatalog& catalog) {
        getBackupNotificationCenter()->backupPlanModified(catalog.identity, catalog.plan(catalog.planGUID));
    }

    static void clearChanged(PlanCatalog& catalog) {
        Poco::Data::Session s = catalog.session();
        s << "UPDATE FileInfo SET hasChanged = 0", Poco::Data::Keywords::now;
    }

    TraceCapture trace;
    TemporaryTree tree;
    FileTreeBuilder files;
    const std::string data;
    Poco::AutoPtr<vrfm::FileManagementSubsystem> subsystem;
};

TEST_F(FileManagerTest, EveryIdentityIsScannedOnceAndWatched) {
    PlanCatalog first, second;
    first.addRule(tree.path("one"));
    second.addRule(tree.path("two") + "/");
    const std::string a = files.file("one/a.txt", "a");
    files.file("two/sub/b.txt", "b");
    setModifiedSeconds(a, 1700000000);

    start();
    subsystem->waitForScan();
    EXPECT_TRUE(first.row(a).isValid());
    EXPECT_TRUE(second.row(tree.path("two/sub/b.txt")).isValid());
    EXPECT_FALSE(first.row(tree.path("two/")).isValid()) << "each plan in its own catalog";
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 1; }));
    EXPECT_TRUE(trace.contains("FileSelectionRule::fileScan full scanning " + tree.path("one/")));
    ASSERT_TRUE(scanData()->watching());

    clearChanged(first);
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
    EXPECT_EQ(trace.countStartingWith(kScanLine), 1u);
}

TEST_F(FileManagerTest, AnExcludeRuleTakesTheSubfolderOut) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/sub/versioned.txt", "v");
    files.file("data/sub/plain.txt", "p");
    files.file("data/top.txt", "t");
    start();
    subsystem->waitForScan();
    catalog.setRowColumn(data + "/sub/versioned.txt", "numVersions", 1);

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

    catalog.setFileTypeExcludeMode(false);
    catalog.addTypeRule("doc");
    emitModified(catalog);
    subsystem->waitForScan();
    EXPECT_TRUE(catalog.row(data + "/sub/a.doc").isMonitored);
    EXPECT_FALSE(catalog.row(data + "/z.txt").isValid()) << "removed, then not wanted by type";
    EXPECT_TRUE(catalog.row(data + "/sub/").isMonitored) << "set monitored again by the scan";
    EXPECT_FALSE(catalog.row(data + "/").isMonitored) << "no listed extension; no reconciled folder holds it";

    const auto rowsBefore = catalog.rows().size();
    catalog.deletePlan(catalog.planGUID);
    getBackupNotificationCenter()->backupPlanDeleted(catalog.identity, catalog.planGUID);
    subsystem->waitForScan();
    EXPECT_EQ(catalog.rows().size(), rowsBefore) << "a deleted plan's rows stay";
    EXPECT_FALSE(scanData()->watching()) << "no plan has include rules";
}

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
    ASSERT_TRUE(waitUntil([] { return !vrfm::isFileMonitorRunning(); }));
    lock->commit();
    lock.reset();
    EXPECT_EQ(change.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(job.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(trace.count("BackupPlan::processFolderImpl noticed abort flag, bailing"), 1u);

    subsystem->waitForScan();
    EXPECT_EQ(catalog.rows().size(), 20u * 6 + 1 + std::count(tree.root().begin(), tree.root().end(), '/') + 1)
        << "every entry, the folder and its ancestors when the wait returns";
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 2; }));
    const auto again = std::chrono::steady_clock::now();
    subsystem->waitForScan();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms) << "after the scan a job goes on at once";
}

TEST_F(FileManagerTest, LostChangesRunOneFullRescan) {
    PlanCatalog catalog;
    catalog.addRule(data);
    files.file("data/a.txt", "a");
    start();
    subsystem->waitForScan();
    ASSERT_TRUE(waitUntil([&] { return trace.countStartingWith(kScanLine) == 1; }));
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

TEST_F(FileManagerTest, ARunEndingInAnExceptionReleasesWaiters) {
    {
        Poco::Data::Session registry = data::getBackupRegistrySession();
        ASSERT_TRUE(data::backup::VaultRingStore(&registry).addIdentifier(newVaultRingID(), newUserID()));
    }
    start();
    auto waiter = std::async(std::launch::async, [this] { subsystem->waitForScan(); });
    EXPECT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waitUntil([&] { return trace.contains("ProcessMonitorRunnable::newScanData exception, "); }));
}

TEST_F(FileManagerTest, TheDataFolderIsNeitherRecordedNorWatched) {
    std::string dataFolder = getDataPath();
    trimTrailingSeparators(dataFolder);
    std::string above = dataFolder;
    removeFileName(above);
    PlanCatalog catalog;
    catalog.addRule(above);
    start();
    subsystem->waitForScan();
    for (const auto& row : catalog.rows())
        EXPECT_NE(row.sourcePath.rfind(dataFolder + "/", 0), 0u) << row.sourcePath;
    ASSERT_TRUE(scanData()->watching());
    EXPECT_EQ(scanData()->getMonitorContext()->data()->monitor->watchCount(), 1u) << "only the folder above";

    // Catalog writes change the data folder; none of them is dispatched.
    files.file("marker-not-watched", "x");
    catalog.addFile(catalog.planGUID, "/not/on/disk");
    std::string marker = above + "/after.txt";
    FileTreeBuilder(above).file("after.txt", "a");
    EXPECT_TRUE(waitUntil([&] { return catalog.row(marker).isValid(); }));
    EXPECT_FALSE(trace.contains("the agent's data folder is never backed up"));
}

} // namespace
} // namespace zarv::test
