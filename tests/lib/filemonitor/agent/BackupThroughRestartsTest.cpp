// A backup job waiting for the file monitor is not let through by a restart
// of the monitor, and a scan sees files rewritten with their old times. One
// tree of 40,000 files: 300 folders of 100 beside 2,500 of 4, more folders
// than the monitor's queue holds.

#include "BackedUpTree.h"

#include "datastore/ScheduleEntryStore.h"
#include "filemonitor/FileManager.h"
#include "filemonitor/ProcessMonitorRunnable.h"
#include "filemonitor/RunFlag.h"
#include "sqliteutils/PocoTransactionHelper.h"

#include <chrono>
#include <functional>
#include <future>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

class BackupThroughRestarts : public BackedUpTreeTest {
protected:
    static void SetUpTestSuite() {
        setUpTree({{"d", 300, 100}, {"s", 2500, 4}});
        if (!other.empty())
            return;
        other = setting->seed.addPlan(BackupCatalogSeeder::PlanSettings::named("other"));
        for (const std::string& file : setting->files)
            if (file.ends_with("/f0"))
                onePerFolder.push_back(file);
    }

    static data::BackupPlan planRecord(const std::string& guid) {
        Poco::Data::Session s = setting->seed.session();
        data::BackupPlan plan;
        EXPECT_TRUE(data::BackupPlanStore(&s).getBackupPlan(guid, plan));
        return plan;
    }

    // A plan other than the backed-up one (a change to that would cancel its job).
    inline static std::string other;
    // The first file of every folder.
    inline static std::vector<std::string> onePerFolder;
};

enum class PlanChange { Created, Committed, ScheduleChanged };

std::string PrintToString(PlanChange change) {
    switch (change) {
    case PlanChange::Created:
        return "Created";
    case PlanChange::Committed:
        return "Committed";
    default:
        return "ScheduleChanged";
    }
}

class BackupThroughAPlanChange : public BackupThroughRestarts, public ::testing::WithParamInterface<PlanChange> {
protected:
    // Writes what the UI API writes for the change; the signal it then sends.
    std::function<void()> prepare(PlanChange change) {
        const VRIdentifier identity = setting->seed.identity;
        if (change == PlanChange::Created) {
            const std::string created = setting->seed.addPlan(BackupCatalogSeeder::PlanSettings::named("created"));
            return [identity, created] { getBackupNotificationCenter()->backupPlanCreated(identity, created); };
        }
        if (change == PlanChange::ScheduleChanged) {
            Poco::Data::Session s = setting->seed.session();
            data::ScheduleEntry entry;
            entry.backupPlanGUID = other;
            entry.type = data::ScheduleEntry::kInterval;
            entry.value = 60;
            EXPECT_TRUE(data::ScheduleEntryStore(&s).setScheduleEntries(other, {entry}));
        }
        const data::BackupPlan plan = planRecord(other);
        return [identity, plan] { getBackupNotificationCenter()->backupPlanModified(identity, plan); };
    }
};

TEST_P(BackupThroughAPlanChange, TheWaitingJobStoresEveryChangeMadeBeforeItsStart) {
    vrfm::FileMonitorSettings settings;
    settings.monitorWaitMs = 600000; // the limit must not let the job go on
    vrfm::setFileMonitorSettings(settings);
    const std::function<void()> sendChange = prepare(GetParam());
    const int before = versions();

    // The monitor records nothing while this connection holds the catalog's
    // write lock: changes in 2,800 folders overflow its queue.
    Poco::Data::Session blocker = setting->seed.session();
    auto lock = std::make_unique<data::PocoTransactionHelper>(blocker);
    changeTimes(onePerFolder);
    // Started by a thread of its own, as by the UI API: this one holds a transaction.
    ASSERT_TRUE(std::async(std::launch::async, start).get());
    ASSERT_TRUE(waitUntil([&] { return lastJobStatus() == backup::kJobQueued; }, 60s));
    EXPECT_TRUE(setting->monitor->fileManager()->runnable().changeBarrier().holdsTickets());

    auto change = std::async(std::launch::async, sendChange);
    ASSERT_TRUE(waitUntil([] { return !vrfm::isFileMonitorRunning(); })) << "the monitor restarts";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lastJobStatus(), backup::kJobQueued) << "the job still waits";
    lock.reset();
    ASSERT_EQ(change.wait_for(120s), std::future_status::ready);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(lastJobStatus(), backup::kJobCompleted);
    EXPECT_EQ(before + static_cast<int>(onePerFolder.size()), versions());
}

INSTANTIATE_TEST_SUITE_P(EachChange, BackupThroughAPlanChange,
                         ::testing::Values(PlanChange::Created, PlanChange::Committed, PlanChange::ScheduleChanged),
                         [](const auto& info) { return PrintToString(info.param); });

// New content of another size under the old time, as a copy that keeps times leaves it.
TEST_F(BackupThroughRestarts, FilesRewrittenWhileTheMonitorWasStoppedAreStoredByTheNextJob) {
    const int before = versions();
    const std::vector<std::string> rewritten = everyNth(setting->files.size() / 200, 13);
    ASSERT_EQ(rewritten.size(), 200u);
    setting->monitor->uninitialize();
    for (const std::string& path : rewritten) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        std::ofstream(path, std::ios::trunc) << "rewritten while the agent was stopped\n";
        setTime(path, status.st_mtim.tv_sec);
    }
    setting->monitor->initialize(*CatalogTestProcess::application);
    ASSERT_TRUE(backUp());
    EXPECT_EQ(before + 200, versions());
    expectRestoredAsOnDisk();
}

} // namespace
} // namespace zarv::test
