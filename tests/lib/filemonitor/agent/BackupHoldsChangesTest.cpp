// A backup started right after files changed holds every change. One tree of
// 30,000 files in 300 folders.

#include "BackedUpTree.h"

#include <atomic>
#include <chrono>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

class BackupHoldsChanges : public BackedUpTreeTest {
protected:
    static void SetUpTestSuite() { setUpTree({{"d", 300, 100}}); }
};

TEST_F(BackupHoldsChanges, TimeChangesAndAppendsMadeJustBeforeTheStartAreAllStored) {
    const int before = versions();
    changeTimes(everyNth(20)); // 1,500 files, five in each folder
    ASSERT_TRUE(backUp());
    EXPECT_EQ(before + 1500, versions());

    append(everyNth(60, 7)); // 500 other files
    ASSERT_TRUE(backUp());
    EXPECT_EQ(before + 2000, versions());
    // The sets are apart: one restore (30,000 files written) shows both as on disk.
    expectRestoredAsOnDisk();
}

TEST_F(BackupHoldsChanges, ChangesMadeWhileAJobRunsAreHeldByTheNextJob) {
    append(everyNth(20, 3));
    ASSERT_TRUE(start());
    // While that job runs: its files were taken before these changes.
    changeTimes(everyNth(20, 11));
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(backUp());
    expectRestoredAsOnDisk();
}

TEST_F(BackupHoldsChanges, AStreamOfChangesAfterTheStartDoesNotHoldTheJob) {
    vrfm::FileMonitorSettings settings;
    settings.monitorWaitMs = 600000; // a job held by the stream would not end in time
    vrfm::setFileMonitorSettings(settings);
    changeTimes(everyNth(100, 5));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (long when = kCreatedAt + 500000; writing; ++when) {
            setTime(setting->files[17], when);
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const bool ended = start() && setting->processor->findJob(setting->seed.identity, setting->plan)->waitForDone(120000);
    writing = false;
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    EXPECT_EQ(0u, trace.countStartingWith("backup job of plan ")) << "no wait reached its limit";
    ASSERT_TRUE(backUp()); // takes the writer's last change too
    expectRestoredAsOnDisk();
}

} // namespace
} // namespace zarv::test
