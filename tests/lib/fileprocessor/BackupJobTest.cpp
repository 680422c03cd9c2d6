/*
 * Runs backup jobs through the processor against a service double and checks how they start, end,
 * get cancelled or are refused. A listener on the job status signal can block the job's thread at
 * a chosen status, which gives a test a fixed point at which to act. Such a test calls holdAt()
 * before startJob(), then waitUntilHeld(), acts, calls release() and waits with waitForJobEnd().
 * The statuses the job reported are compared after that, when the job has left its slot.
 */
#include "RestoreTestSupport.h"

#include <future>

namespace zarv::test {
namespace {

class BackupJobTest : public RestoreFixture {
protected:
    BackupJobTest() {
        tree.file("a", 1000);
        tree.file("b", 2000);
        addTree(plan, tree.path("a"));
        addTree(plan, tree.path("b"));
        connection_ = getBackupNotificationCenter()->backupJobStatusChanged.connect(
            [this](const VRIdentifier&, const backup::BackupJobStatus& status) {
                std::int32_t expected = status.status;
                // Zero means no hold is set, so a status of 0 must not match it. The exchange
                // clears the hold as it matches, so a repeated status passes through and the
                // promise is set once; setting it twice would throw.
                if (expected != 0 && holdAt_.compare_exchange_strong(expected, 0)) {
                    reached_.set_value();
                    releasedFuture_.wait();
                }
            });
    }
    ~BackupJobTest() override {
        // Must come before the wait: a thread still blocked in the hold would never finish.
        release();
        // A cancelled job leaves its slot at once: its thread may still be in the hold.
        waitWhileJobsRun({Task::BackupJob});
        // Disconnecting does not wait for a slot that is already running, and the slot uses this
        // object's members, so it comes after the wait.
        connection_.disconnect();
    }

    // The job's thread stops in its first report of this status until release().
    void holdAt(std::int32_t status) { holdAt_ = status; }
    // A promise gives out its future once, so a test can call this once.
    void waitUntilHeld() { ASSERT_EQ(std::future_status::ready, reached_.get_future().wait_for(std::chrono::minutes(2))); }
    // The flag lets the destructor call this again after a test has done so, since a second
    // set_value() would throw.
    void release() {
        if (!released) {
            released = true;
            released_.set_value();
        }
    }
    // The job may already be gone, so a null result is accepted. Being done and leaving the slot
    // are separate steps, so the slot is then polled for up to 1000 x 10 ms, about 10 seconds.
    void waitForJobEnd() {
        if (auto job = processor->findJob(seed.identity, plan)) {
            EXPECT_TRUE(job->waitForDone(120000));
        }
        for (int tries = 0; tries < 1000 && processor->findJob(seed.identity, plan); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool released = false;

private:
    std::atomic<std::int32_t> holdAt_{0};
    std::promise<void> reached_;
    std::promise<void> released_;
    // Members are initialized in declaration order, so this must stay below released_.
    std::shared_future<void> releasedFuture_ = released_.get_future().share();
    boost::signals2::scoped_connection connection_;
};

TEST_F(BackupJobTest, OneJobPerPlanRunsThroughItsStatusesAndASecondStartIsRefused) {
    EXPECT_FALSE(processor->isJobActive(seed.identity, plan));
    holdAt(backup::kJobRunning);
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    waitUntilHeld();
    EXPECT_TRUE(processor->isJobActive(seed.identity, plan));
    EXPECT_FALSE(processor->startJob(seed.identity, plan));
    EXPECT_EQ(1u, trace.count("job already active for plan " + plan + "- deferring"));
    release();
    waitForJobEnd();
    EXPECT_FALSE(processor->isJobActive(seed.identity, plan));
    // Stops the test here if there are too few statuses, since the next check reads the first
    // three.
    ASSERT_GE(backupStatuses.size(), 4u);
    EXPECT_EQ((std::vector<std::int32_t>{backup::kJobQueued, backup::kJobPreparing, backup::kJobRunning}),
              std::vector<std::int32_t>(backupStatuses.begin(), backupStatuses.begin() + 3));
    EXPECT_EQ(backup::kJobCompleted, backupStatuses.back());
    EXPECT_EQ(1, runsCompletedOf(plan, 1));

    EXPECT_TRUE(backUp(plan)); // a start after completion runs again
    EXPECT_EQ(2, runsCompletedOf(plan, 2));
}

// The job's cancel cuts the upload a hung service holds short.
TEST_F(BackupJobTest, ACancelEndsAnUploadInFlight) {
    seed.service->holdPutReplies();
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    auto job = processor->findJob(seed.identity, plan);
    ASSERT_TRUE(job);
    // The cancel must meet an upload already under way, not a job still preparing.
    ASSERT_TRUE(seed.service->waitForHeldPut(std::chrono::seconds(60)));
    ASSERT_TRUE(processor->cancelJob(seed.identity, plan));
    // The replies are still held here, so the job can end only through the cancel. Releasing them
    // first would prove nothing.
    EXPECT_TRUE(job->waitForDone(10000)); // not the reply time-out
    seed.service->releasePutReplies();
    waitForJobEnd();
    EXPECT_EQ(backup::kJobCancelled, backupStatuses.back());
    for (const std::string& event : seed.events())
        EXPECT_EQ(std::string::npos, event.find("failed")) << event;
    EXPECT_TRUE(seed.hasEvent("Backup for chunked canceled: 0 succeeded")) << ::testing::PrintToString(seed.events());
    EXPECT_EQ(0, seed.count("StoredFileVersion"));
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A start sent the moment the job's end status is out runs a job of its own.
TEST_F(BackupJobTest, AStartAtTheEndStatusRunsTheNextJob) {
    // The slot runs on the job threads while the test reads the results on its own.
    std::mutex mutex;
    std::vector<bool> restarts;
    boost::signals2::scoped_connection restart = getBackupNotificationCenter()->backupJobStatusChanged.connect(
        [&](const VRIdentifier&, const backup::BackupJobStatus& status) {
            if (status.status != backup::kJobCompleted)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            // The first 20 completions each start another job, which with the test's own start
            // makes 21 runs. The 21st starts none, so the chain ends.
            if (restarts.size() < 20)
                restarts.push_back(processor->startJob(seed.identity, plan));
        });
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    // Only this plan's runs: a job of an earlier case may report its own late.
    EXPECT_EQ(21, runsCompletedOf(plan, 21));
    restart.disconnect();
    waitForJobEnd();
    // Taken only after the wait: held earlier, it would block the slot and with it the job's end.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<bool>(20, true), restarts);
    EXPECT_EQ(0u, trace.count("job already active for plan " + plan + "- deferring"));
    EXPECT_EQ(21, runsCompletedOf(plan, 21));
    EXPECT_EQ(0, seed.count("BackupJob"));
}

TEST_F(BackupJobTest, APlanChangeCancelsTheJobAndDeletesItsRows) {
    holdAt(backup::kJobRunning);
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    waitUntilHeld();
    EXPECT_EQ(1, seed.count("BackupJob"));
    getBackupNotificationCenter()->backupPlanModified(seed.identity, seed.catalog->plan(plan));
    // Checked before release(), so the rows must go while the job's thread is still held, not when
    // it winds down.
    EXPECT_EQ(0, seed.count("BackupJob"));
    EXPECT_EQ(0, seed.count("BackupJobFiles"));
    release();
    waitForJobEnd();
    EXPECT_EQ(backup::kJobCancelled, backupStatuses.back());
    }

TEST_F(BackupJobTest, PoolRemovalCancelsEveryJobOfTheIdentity) {
    holdAt(backup::kJobRunning);
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    waitUntilHeld();
    // The signal carries the identity and no plan, so the job has to be found by identity alone.
    getBackupNotificationCenter()->vaultringRemoved(seed.identity);
    release();
    waitForJobEnd();
    EXPECT_EQ(backup::kJobCancelled, backupStatuses.back());
}

TEST_F(BackupJobTest, PoolsTheServiceDoesNotListOrHasDisabledAreNotBackedUp) {
    DoublePool disabled = *seed.service->pool(seed.identity.vaultringID);
    disabled.enabled = false;
    seed.service->addPool(disabled);
    // A disabled pool counts as handled: the start returns true though no job exists. An unlisted
    // pool, below, returns false.
    EXPECT_TRUE(processor->startJob(seed.identity, plan));
    EXPECT_FALSE(processor->findJob(seed.identity, plan));
    EXPECT_TRUE(trace.contains("Backup job skipped, vaultring disabled"));

    const VRIdentifier unlisted = localIdentity(VaultRingID(createRandomUuidString()));
    EXPECT_FALSE(processor->startJob(unlisted, plan));
    EXPECT_TRUE(trace.contains("can't find vaultring " + unlisted.vaultringID.toString() + " backup job skipped"));

    // Drops the requests of the two cases above, so the empty list below speaks only for the other
    // machine's start, which is refused without asking the service.
    seed.service->clearRequests();
    const VRIdentifier otherMachine(seed.identity.vaultringID, seed.identity.userID, MachineID(createRandomUuidString()));
    EXPECT_FALSE(processor->startJob(otherMachine, plan));
    EXPECT_TRUE(seed.service->requests().empty());
    EXPECT_TRUE(backupStatuses.empty());
}

TEST_F(BackupJobTest, ARefusedKeyEndsTheJobFailed) {
    // Holding here puts the error reply in place before the job goes on to ask for its key.
    holdAt(backup::kJobPreparing);
    ASSERT_TRUE(processor->startJob(seed.identity, plan));
    waitUntilHeld();
    seed.service->scriptReply(ScriptedReply::jsonError(500, "no key"));
    release();
    waitForJobEnd();
    EXPECT_EQ(backup::kJobFailed, backupStatuses.back());
    EXPECT_EQ(1, runsCompletedOf(plan, 1));
    EXPECT_TRUE(trace.contains("Failed to retrieve cipher key - "));
}

TEST_F(BackupJobTest, FilesACrashLeftInThePrivateTemporaryFolderGoAtStart) {
    // The names below are appended without a separator, so this path has to end in a slash.
    const std::string folder = getPrivateTemporaryPath();
    writeWholeFile(folder + "tmp1234abcdef", "plain chunk");
    std::filesystem::create_directories(folder + "catalog-copy");
    writeWholeFile(folder + "catalog-copy/copy.db", "plain catalog");
    // A second subsystem stands in for a fresh start over the leftovers, one a plain file and one
    // a folder with content.
    Poco::AutoPtr<FileProcessorSubsystem> starting(new FileProcessorSubsystem);
    starting->initialize(*CatalogTestProcess::application);
    starting->uninitialize();
    EXPECT_TRUE(entriesBelow(folder).empty());
}

} // namespace
} // namespace zarv::test
