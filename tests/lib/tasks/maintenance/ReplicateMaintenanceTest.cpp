/*
 * Runs the replication task in the test's own thread and compares the requests the service
 * received with the counts recorded in the catalog. The key ReplicationFixed selects the mode:
 * without "true" the task makes a full pass over the catalog, with it the task looks only at plans
 * flagged by repCountChanged. The tests cover how a count is worked out, what each mode sends,
 * paging, and what is left for the next run after a cancel or a failure.
 */
#include "MaintenanceTaskFixture.h"

#include "tasks/ReplicateMaintenanceTask.h"

namespace zarv::test {
namespace {

using backup::tasks::ReplicateMaintenanceTask;

class ReplicateMaintenance : public MaintenanceTaskFixture {
protected:
    // Calls execute() directly; tests that expect a failure use run() instead, which keeps the
    // exception for lastException().
    void run() { makeTask<ReplicateMaintenanceTask>()->execute(); }

    // Without this call a test gets the full pass, which sends versions whatever count they have
    // recorded.
    void useChangedPlansMode() { setKeyValue("ReplicationFixed", "true"); }

    // The counts of the replication requests after the first `from`.
    std::vector<int> sentCounts(std::size_t from = 0) {
        // The service's log grows over a whole test, so a caller passes the size it had before to
        // see only the new requests. A start at or past the end gives an empty list.
        std::vector<int> counts;
        const auto sent = service->replications();
        for (std::size_t n = from; n < sent.size(); ++n)
            counts.push_back(sent[n].replicationCount);
        return counts;
    }

    // Gives one count per version, in the order of versionsOf(), where the newest is last.
    std::vector<int> recordedCounts(const data::FileInfo& file) {
        std::vector<int> counts;
        for (const auto& version : versionsOf(file))
            counts.push_back(version.replicationCount);
        return counts;
    }
};

TEST_F(ReplicateMaintenance, TheCountIsThePlansPlusTheFileTypesDeltaAndAtLeastOne) {
    const int minusOne = addFileType("minus one", -1);
    const int minusThree = addFileType("minus three", -3);
    struct Case {
        const char* name;
        bool fullPass;
        int fileTypeID;
        int expected;
    };
    // The plans ask for 2. A delta of -1 gives 1; a delta of -3 would give -1 and is raised to 1;
    // type ids without a known type add nothing and leave 2.
    const Case cases[] = {
        {"delta -1, changed plans", false, minusOne, 1},
        {"delta -3, changed plans", false, minusThree, 1},
        {"delta -3, full pass", true, minusThree, 1},
        {"type id 0", false, 0, 2},
        {"unknown type id", true, 9999, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plan = addPlan(c.name, 2);
        const data::FileInfo file = addFile(plan, 1, 1, data::FileInfo::File, c.fileTypeID);
        // The mode is set anew for each case because the key outlives it: a full pass leaves it at
        // "true".
        if (c.fullPass) {
            setKeyValue("ReplicationFixed", "");
        } else {
            useChangedPlansMode();
            setPlanColumn(plan, "repCountChanged", 1);
        }
        const std::size_t before = service->replications().size();
        run();
        EXPECT_EQ(std::vector<int>{c.expected}, sentCounts(before));
        EXPECT_EQ(std::vector<int>{c.expected}, recordedCounts(file));
        // Keeps this case's file out of later full passes, which would otherwise send it again and
        // spoil their counts.
        catalog->deletePlan(plan);
    }
}

TEST_F(ReplicateMaintenance, TheFullPassSendsEveryChunkAndSetsReplicationFixed) {
    const std::string plan = addPlan("all", 2);
    const data::FileInfo file = addFile(plan, 3, 2);
    const auto versions = versionsOf(file);
    // One version already has the wanted count, yet the full pass must send it too: 3 versions of
    // 2 chunks make 6 requests.
    catalog->setVersionColumn(versions.front(), "replicationCount", 2);
    setPlanColumn(plan, "repCountChanged", 1);
    run();
    const auto sent = service->replications();
    ASSERT_EQ(6u, sent.size());
    // The very first request belongs to the newest version, so the pass does not begin with the
    // oldest.
    const data::StoredFileVersion newest = versionsOf(file).back();
    const data::ChunkInfo first = chunksOf(newest).front();
    EXPECT_EQ(first.dataGUID.str(), sent[0].dhtID);
    EXPECT_EQ(data::makeChunkOriginID(newest, first), sent[0].originID);
    EXPECT_EQ(identity.userID.toString(), sent[0].owner);
    EXPECT_EQ(0, sent[0].type);
    EXPECT_EQ((std::vector<int>{2, 2, 2}), recordedCounts(file));
    EXPECT_EQ("true", keyValue("ReplicationFixed"));
    EXPECT_EQ(1, planColumn(plan, "repCountChanged")); // the full pass leaves the flags alone
}

TEST_F(ReplicateMaintenance, ChangedPlansSendOnlyVersionsWithAnotherCountAndClearTheFlag) {
    useChangedPlansMode();
    const std::string plan = addPlan("changed", 2);
    const data::FileInfo file = addFile(plan, 3, 2);
    auto versions = versionsOf(file);
    catalog->setVersionColumn(versions.front(), "replicationCount", 2);
    // With two of the three versions already at 2, only the newest is left to send, and its 2
    // chunks give the 2 requests expected below.
    catalog->setVersionColumn(*std::next(versions.begin()), "replicationCount", 2);
    setPlanColumn(plan, "repCountChanged", 1);
    run();
    EXPECT_EQ(2u, service->replications().size());
    EXPECT_EQ((std::vector<int>{2, 2, 2}), recordedCounts(file));
    EXPECT_EQ(0, planColumn(plan, "repCountChanged"));
    EXPECT_EQ(1u, trace.countStartingWith("Replication took "));
}

TEST_F(ReplicateMaintenance, NothingChangedSendsNothingAndLogsTheTime) {
    useChangedPlansMode();
    const std::string plan = addPlan("steady", 2);
    addFile(plan);
    setPlanColumn(plan, "repCountChanged", 0);
    installBackupJobControl(nullptr); // not asked without a changed plan
    run();
    // Looks at requests of every kind, not just replications, so a steady catalog causes no
    // traffic at all.
    EXPECT_TRUE(service->requests().empty());
    const auto took = trace.linesStartingWith("Replication took ");
    ASSERT_EQ(1u, took.size());
    // "ms to complete" has 14 characters, so this checks that the line ends with it.
    EXPECT_EQ(took[0].size() - 14, took[0].rfind("ms to complete"));
}

TEST_F(ReplicateMaintenance, AChangedPlanWithARunningJobIsSkippedAndStaysFlagged) {
    useChangedPlansMode();
    const std::string plan = addPlan("busy", 2);
    addFile(plan);
    setPlanColumn(plan, "repCountChanged", 1);
    jobs->activeJobs.emplace_back(identity, plan);
    run();
    // The word "busy" in this line is the plan's name, not a state.
    EXPECT_TRUE(trace.hasLine("Backup plan busy running a job, skipping replication"));
    EXPECT_TRUE(service->requests().empty());
    // The flag is what lets a later run pick the plan up once its job has ended.
    EXPECT_EQ(1, planColumn(plan, "repCountChanged"));
}

TEST_F(ReplicateMaintenance, FilesAreReadInPagesOfAHundred) {
    const std::string plan = addPlan("big", 2);
    for (int n = 0; n < 250; ++n)
        addFile(plan);
    run();
    // Each file has a single chunk, so requests equal files: full pages end at 100 and 200, and
    // the last 50 files bring 250. The fourth pause comes with no further request.
    EXPECT_EQ((std::vector<std::size_t>{100, 200, 250, 250}), requestsAtPauses());
    EXPECT_EQ("true", keyValue("ReplicationFixed"));
}

TEST_F(ReplicateMaintenance, ACancelOrAFailureDuringTheFullPassLeavesReplicationFixedUnset) {
    const std::string plan = addPlan("big", 2);
    for (int n = 0; n < 150; ++n)
        addFile(plan);
    auto task = makeTask<ReplicateMaintenanceTask>();
    // Cancels at the first pause, when one page of 100 is sent and 50 files remain.
    cancelAtPause(1, task);
    task->execute();
    EXPECT_EQ(100u, service->replications().size());
    // An interrupted pass must not count as done; with the key unset, the next run makes a full
    // pass again.
    EXPECT_EQ("", keyValue("ReplicationFixed"));

    // Removes the cancelling hook and the first run's requests, so the second half tests the
    // failure alone.
    resetPauses();
    service->clearRequests();
    service->scriptReply(ScriptedReply::jsonError(500, "refused"));
    auto failing = makeTask<ReplicateMaintenanceTask>();
    failing->run();
    ASSERT_TRUE(failing->lastException());
    EXPECT_EQ("", keyValue("ReplicationFixed"));
}

TEST_F(ReplicateMaintenance, APagesCountsAreRecordedAfterItsRequestsAndAFailedPageIsSentAgain) {
    useChangedPlansMode();
    const std::string plan = addPlan("changed", 2);
    std::vector<data::FileInfo> files;
    for (int n = 0; n < 150; ++n)
        files.push_back(addFile(plan));
    setPlanColumn(plan, "repCountChanged", 1);
    const auto recordedAtTwo = [&] {
        int count = 0;
        // The comparison binds tighter than +=, so each file whose single version is recorded at 2
        // adds one.
        for (const data::FileInfo& file : files)
            count += recordedCounts(file) == std::vector<int>{2};
        return count;
    };
    // The 120th request, on the second page, fails: its 19 versions sent before stay unrecorded.
    service->scriptPutReply(120, ScriptedReply::jsonError(500, "refused"));
    auto failing = makeTask<ReplicateMaintenanceTask>();
    failing->run();
    ASSERT_TRUE(failing->lastException());
    // The first page was recorded as a whole before the second began, so its 100 counts survive
    // the failure.
    EXPECT_EQ(100, recordedAtTwo());
    EXPECT_EQ(1, planColumn(plan, "repCountChanged"));

    const std::size_t sentBefore = service->replications().size();
    run();
    // The retry picks versions by recorded count, not by what was sent: the 19 sent but unrecorded
    // ones go out again with the other 31, making 50.
    EXPECT_EQ(50u, service->replications().size() - sentBefore);
    EXPECT_EQ(150, recordedAtTwo());
    EXPECT_EQ(0, planColumn(plan, "repCountChanged"));
}

TEST_F(ReplicateMaintenance, TheTaskPreemptsPruningAndCopyCounts) {
    auto task = backup::tasks::ReplicateMaintenanceTaskCreator("ReplicateMaintenance").createTask(identity);
    EXPECT_EQ("ReplicateMaintenance-" + identity.vaultringID.toString(), task->name());
    EXPECT_EQ(Task::Replication, task->type());
    // Lists are compared element by element, so the same type numbers in another order would fail
    // as well.
    EXPECT_EQ((std::list<int>{2}), task->waitForTypes());
    EXPECT_EQ((std::list<int>{0, 1, 5}), task->preemptTypes());
}

} // namespace
} // namespace zarv::test
