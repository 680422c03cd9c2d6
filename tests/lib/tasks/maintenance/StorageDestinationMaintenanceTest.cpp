/*
 * Runs the storage destination maintenance task against a service double and checks what it sends
 * and what it leaves in the catalog. The plan column storageDestinationsChanged works as a mark: a
 * run takes marked plans, sends a PUT for the chunks of their file versions with the plan's
 * destination list, and then clears the mark. The tests build plans, files and destinations
 * through the fixture, run the task, and compare the recorded requests, the lists kept by the
 * double and the mark. The mark has to outlive a run that was skipped, refused or overtaken by a
 * change, because it is what makes the next run send the plan again.
 */
#include "MaintenanceTaskFixture.h"

#include "tasks/StorageDestinationMaintenanceTask.h"

#include <algorithm>
#include <functional>

namespace zarv::test {
namespace {

using backup::tasks::StorageDestinationMaintenanceTask;

class StorageDestinationMaintenance : public MaintenanceTaskFixture {
protected:
    // Tests that expect a failure build the task themselves and call its run(), so that they can
    // read lastException() afterwards.
    void run() { makeTask<StorageDestinationMaintenanceTask>()->execute(); }

    // Requests are picked by path alone, so the method has to be checked separately where it
    // matters.
    std::vector<RecordedRequest> puts() { return requestsTo("/vrapi/storage/destinations/"); }

    int marked(const std::string& plan) { return planColumn(plan, "storageDestinationsChanged"); }

    // The destination list the double keeps for the version's first chunk.
    std::optional<std::vector<std::string>> keptFor(const data::StoredFileVersion& version) {
        // Needs a version with at least one chunk, as front() on an empty list is undefined.
        const data::ChunkInfo chunk = chunksOf(version).front();
        // An empty optional means the double keeps nothing for the chunk. An empty list means it
        // was told that the chunk has no destinations. Tests below rely on the difference.
        return service->storageDestinations(identity.vaultringID, chunk.dataGUID.str(), 0,
                                            data::makeChunkOriginID(version, chunk));
    }
};

TEST_F(StorageDestinationMaintenance, SendsEveryChunkOfAMarkedPlanPageByPageThenClearsTheMark) {
    const std::string plan = addPlan("photos");
    addDestination(plan, "node-b");
    addDestination(plan, "node-a");
    std::vector<data::FileInfo> files;
    // These files have one version with one chunk, so 250 files give 250 requests.
    for (int n = 0; n < 250; ++n)
        files.push_back(addFile(plan));
    ASSERT_EQ(1, marked(plan));

    run();
    // Files go out in pages of 100: two full pages end at 100 and 200 requests, the last 50 files
    // bring the total to 250, and nothing more is sent before the final pause.
    EXPECT_EQ((std::vector<std::size_t>{100, 200, 250, 250}), requestsAtPauses());
    const auto sent = puts();
    ASSERT_EQ(250u, sent.size());
    EXPECT_EQ("PUT", sent.front().method);
    EXPECT_EQ("0", sent.front().header("X-Type"));
    // The destinations were added as node-b, node-a. The expected list is read back from the store
    // rather than written out, so the check demands the store's own order without assuming which
    // one it is.
    std::vector<data::StorageDestination> rows;
    {
        Poco::Data::Session s = session();
        ASSERT_TRUE(data::StorageDestinationStore(&s).getDestinationsForPlan(plan, rows));
    }
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ((std::vector<std::string>{rows[0].storageNodeGUID, rows[1].storageNodeGUID}),
              keptFor(versionsOf(files[17]).front()));
    // The mark goes to 0 after the last page, once the whole plan is sent.
    EXPECT_EQ(0, marked(plan));
    EXPECT_EQ(1u, trace.countStartingWith("Storage Destination maintenance took "));
}

// Changes the destinations from inside the pause hook, when part of the plan has already been sent
// with the old list. The running pass still finishes all 250 requests but must leave the mark set,
// and the following run must bring all chunks to the new list.
TEST_F(StorageDestinationMaintenance, ADestinationChangedDuringThePassKeepsTheMarkAndIsSentNextRun) {
    struct Case {
        const char* what;
        std::function<void(const std::string& plan)> change;
        // Listed in sorted order, because it is compared with a sorted copy of the store's rows.
        std::vector<std::string> nodesAfter;
    };
    const Case cases[] = {
        {"node-b added", [this](const std::string& plan) { addDestination(plan, "node-b"); }, {"node-a", "node-b"}},
        {"node-a removed",
         [this](const std::string& plan) {
             Poco::Data::Session s = session();
             EXPECT_TRUE(data::StorageDestinationStore(&s).removeDestination(plan, "node-a"));
         },
         {}},
    };
    // A case ends with its plan's mark at 0, so its 250 files add nothing to the request counts of
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plan = addPlan(c.what);
        addDestination(plan, "node-a");
        std::vector<data::FileInfo> files;
        for (int n = 0; n < 250; ++n)
            files.push_back(addFile(plan));

        backup::tasks::MaintenancePauses pauses;
        // Zero lengths keep the test fast; the hook is still called at the pauses.
        pauses.afterCopyCountFile = 0;
        pauses.afterFilePage = 0;
        int seen = 0;
        // The hook captures locals of this loop pass by reference, so it has to be uninstalled
        // before they go out of scope.
        pauses.onPause = [&] {
            // At this point 100 of the 250 files are sent. Counting the calls makes the change
            // happen once, not again at the later pauses.
            if (++seen == 1) // the pause after the first page
                c.change(plan);
        };
        backup::tasks::setMaintenancePauses(pauses);
        service->clearRequests();
        run();
        // Puts the default pauses back, which also drops the hook, so the second run sees no
        // further change.
        backup::tasks::setMaintenancePauses({});
        EXPECT_EQ(250u, puts().size());
        // Clearing the mark here would leave the first 100 files with the old list for good.
        EXPECT_EQ(1, marked(plan));

        // Forgets the first pass, so that the next count covers the second run alone.
        service->clearRequests();
        run();
        const auto sent = puts();
        EXPECT_EQ(250u, sent.size());
        // Holds the nodes in the store's order, which is what the double must have received. The
        // sorted copy below serves the comparison with the fixed expectation.
        std::vector<std::string> kept;
        {
            Poco::Data::Session s = session();
            std::vector<data::StorageDestination> rows;
            ASSERT_TRUE(data::StorageDestinationStore(&s).getDestinationsForPlan(plan, rows));
            for (const auto& row : rows)
                kept.push_back(row.storageNodeGUID);
        }
        std::vector<std::string> sortedKept = kept;
        std::sort(sortedKept.begin(), sortedKept.end());
        EXPECT_EQ(c.nodesAfter, sortedKept);
        // Files 0 and 17 went out before the change and file 249 after it. All three must now have
        // the same list.
        for (const data::FileInfo& file : {files.front(), files[17], files.back()})
            EXPECT_EQ(kept, keptFor(versionsOf(file).front()));
        EXPECT_EQ(0, marked(plan));

        // With the mark cleared, a third run has nothing to send.
        service->clearRequests();
        run();
        EXPECT_TRUE(puts().empty());
    }
}

// A running job makes the task pass over the plan. The mark must stay at 1, or the change would be
// lost once the job is done.
TEST_F(StorageDestinationMaintenance, APlanWithARunningJobIsSkippedAndStaysMarked) {
    const std::string plan = addPlan("busy");
    addDestination(plan, "node-a");
    addFile(plan);
    // An entry pairs the identity with the plan, so the task finds this very plan busy.
    jobs->activeJobs.emplace_back(identity, plan);
    run();
    EXPECT_TRUE(trace.hasLine("Backup plan busy running a job, skipping storage destination maintenance"));
    EXPECT_TRUE(puts().empty());
    EXPECT_EQ(1, marked(plan));
}

// Removing the last destination is a change too: the service has to hear that the list is now
// empty, for all three chunks of the one version.
TEST_F(StorageDestinationMaintenance, APlanWithoutDestinationsSendsAnEmptyListForEachChunk) {
    const std::string plan = addPlan("cleared");
    addDestination(plan, "node-a");
    const data::FileInfo file = addFile(plan, 1, 3);
    // This run sends node-a and clears the mark, so the mark asserted further down can come only
    // from the removal.
    run();
    {
        Poco::Data::Session s = session();
        ASSERT_TRUE(data::StorageDestinationStore(&s).removeDestination(plan, "node-a"));
    }
    ASSERT_EQ(1, marked(plan));
    service->clearRequests();
    run();
    const auto sent = puts();
    ASSERT_EQ(3u, sent.size());
    for (const RecordedRequest& request : sent) {
        // The header has to be present even for an empty list, hence the separate check beside the
        // one on its value.
        EXPECT_TRUE(request.hasHeader("X-StorageDestinations"));
        EXPECT_EQ("", request.header("X-StorageDestinations"));
    }
    // Compares with a list, not with an empty optional: the double must have stored the empty
    // list.
    EXPECT_EQ(std::vector<std::string>{}, keptFor(versionsOf(file).front()));
    EXPECT_EQ(0, marked(plan));
}

// The file has four versions of one chunk each. Locked, unfinished and skipped versions still have
// chunks to update and give the three requests; the deletion record, the symbolic link and the
// file without versions give none.
TEST_F(StorageDestinationMaintenance, EveryVersionButDeletionRecordsIsSentAndOnlyPlainFilesWithVersions) {
    const std::string plan = addPlan("mixed");
    addDestination(plan, "node-a");
    const data::FileInfo file = addFile(plan, 4);
    addFile(plan, 1, 1, data::FileInfo::SymbolicLink);
    addFile(plan, 0);
    auto versions = versionsOf(file);
    // The iterator moves on with each change, so the four versions get four different conditions.
    auto version = versions.begin();
    catalog->setVersionColumn(*version++, "state", 1);     // locked
    catalog->setVersionColumn(*version++, "status", 1);    // unfinished
    catalog->setVersionColumn(*version++, "skipState", 1); // skipped
    const data::StoredFileVersion deleted = *version;
    catalog->setVersionColumn(deleted, "status", 3);

    run();
    EXPECT_EQ(3u, puts().size());
    // An empty optional: nothing at all was sent for this version's chunk.
    EXPECT_FALSE(keptFor(deleted));
    EXPECT_EQ(0, marked(plan));
}

TEST_F(StorageDestinationMaintenance, NoMarkedPlanLogsOnlyTheStartAndTheDuration) {
    const std::string plan = addPlan("unmarked");
    addFile(plan);
    setPlanColumn(plan, "storageDestinationsChanged", 0);
    // Attached after the set-up, so the two lines counted below come from the run itself.
    trace.attach();
    run();
    const auto lines = trace.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(">>> Storage Destination Maintenance task running for task name:[maintenance-test], vaultring ID:[" +
                  identity.vaultringID.toString() + "], user:[" + identity.userID.toString() + "]",
              lines[0]);
    // A result of 0 means that the line starts with this text.
    EXPECT_EQ(0u, lines[1].rfind("Storage Destination maintenance took ", 0));
    // The ending has 14 characters, so finding it at size minus 14 means that the line ends with
    // it.
    EXPECT_EQ(lines[1].size() - 14, lines[1].rfind("ms to complete"));
    EXPECT_TRUE(service->requests().empty());
}

// Progress inside a plan is not remembered. With three chunks, the first is accepted and the
// second refused, which ends the run after two requests; the next run sends all three again,
// including the one already accepted.
TEST_F(StorageDestinationMaintenance, ARefusedRequestEndsTheRunAndTheNextRunStartsThePlanAgain) {
    const std::string plan = addPlan("retry");
    addDestination(plan, "node-a");
    for (int n = 0; n < 3; ++n)
        addFile(plan);
    // Replies are used in the order they are scripted: the first request passes, the second gets
    // the 500.
    service->scriptReply(ScriptedReply{});
    service->scriptReply(ScriptedReply::jsonError(500, "refused"));
    auto task = makeTask<StorageDestinationMaintenanceTask>();
    task->run();
    ASSERT_TRUE(task->lastException());
    EXPECT_EQ(2u, puts().size());
    EXPECT_EQ(1, marked(plan));
    // The duration line belongs to a completed run, so a failed one must not log it.
    EXPECT_FALSE(trace.contains("Storage Destination maintenance took "));

    service->clearRequests();
    run();
    EXPECT_EQ(3u, puts().size());
    EXPECT_EQ(0, marked(plan));
}

// Without job control the task cannot ask whether a plan is busy, so it must fail rather than go
// on sending.
TEST_F(StorageDestinationMaintenance, WithoutTheFileProcessorTheRunEnds) {
    addDestination(addPlan("orphan"), "node-a");
    installBackupJobControl(nullptr);
    auto task = makeTask<StorageDestinationMaintenanceTask>();
    task->run();
    ASSERT_TRUE(task->lastException());
    EXPECT_EQ("The subsystem has not been registered", task->lastException()->message());
    // The task name joins the creator's name and the pool's ID with a hyphen.
    auto created = backup::tasks::StorageDestinationMaintenanceTaskCreator("StorageDestinationMaintenance")
                       .createTask(identity);
    EXPECT_EQ("StorageDestinationMaintenance-" + identity.vaultringID.toString(), created->name());
    EXPECT_EQ((std::list<int>{25}), created->waitForTypes());
}

} // namespace
} // namespace zarv::test
