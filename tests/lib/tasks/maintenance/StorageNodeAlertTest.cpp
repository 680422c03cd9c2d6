/*
 * Checks when the storage node alert task raises its alert. A run asks the service for the pool's
 * node count, compares it with the highest need it derives from the plans, and stores both numbers
 * as text for the next run. The alert comes when nodes are short and one of the numbers differs
 * from the stored pair, so an unchanged shortage is reported once. Runs in a test therefore depend
 * on those before them.
 */
#include "MaintenanceTaskFixture.h"

#include "tasks/StorageNodeAlertTask.h"

namespace zarv::test {
namespace {

using backup::tasks::StorageNodeAlertTask;

const char* const kAlertKey = "storageNodeAlert-InsuffStorage";

class StorageNodeAlert : public MaintenanceTaskFixture {
protected:
    // Alerts are cleared first, so the answer speaks for this run and not for an alert left by an
    // earlier one.
    bool runAndSeeAlert() {
        clearAlerts();
        makeTask<StorageNodeAlertTask>()->execute();
        const auto keys = alertKeys();
        return std::find(keys.begin(), keys.end(), kAlertKey) != keys.end();
    }

    // The desired count comes first, the actual one second. Both are empty strings as long as no
    // run has stored them.
    std::pair<std::string, std::string> storedCounts() {
        return {keyValue("StorageNodeAlertPrevDesiredCount"), keyValue("StorageNodeAlertPrevActualCount")};
    }
};

// All rows work on the same plan and the same stored counts, so their order is part of the test.
// "nodes 3 -> 2" alerts because the row before stored 3 nodes, while "same numbers again" stays
// quiet with the same shortage. The row without a live plan has to be last, as it deletes the
// plan.
TEST_F(StorageNodeAlert, RaisesTheAlertWhenNodesAreShortAndANumberChanged) {
    const std::string plan = addPlan("plan", 3);
    struct Run {
        const char* name;
        int wanted; // 0: the plan is deleted
        int nodes;
        bool alert;
        std::pair<std::string, std::string> stored;
    };
    const Run runs[] = {
        {"first run, 3 wanted, 2 nodes", 3, 2, true, {"3", "2"}},
        {"same numbers again", 3, 2, false, {"3", "2"}},
        {"enough nodes", 3, 3, false, {"3", "3"}},
        {"nodes 3 -> 2", 3, 2, true, {"3", "2"}},
        {"wanted 2, 2 nodes", 2, 2, false, {"2", "2"}},
        {"wanted 2 -> 3 with 2 nodes", 3, 2, true, {"3", "2"}},
        {"more nodes than wanted", 3, 5, false, {"3", "5"}},
        {"a plan wanting 0 counts as 3", -1, 2, true, {"3", "2"}},
        {"no live plan counts as 3", 0, 4, false, {"3", "4"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        // A wanted value of -1 is raised to 0 and written to the column. It stands apart from 0 in
        // the table, which deletes the plan instead.
        if (run.wanted == 0)
            catalog->deletePlan(plan);
        else
            setPlanColumn(plan, "replicationCntDesired", std::max(0, run.wanted));
        service->setStorageNodeCount(identity.vaultringID, run.nodes);
        EXPECT_EQ(run.alert, runAndSeeAlert());
        EXPECT_EQ(run.stored, storedCounts());
    }
    // The closing line appears once per run, with or without an alert.
    EXPECT_EQ(std::size(runs), trace.count("End of Storage Alert task..."));
}

// Nodes are short, 2 of 3, and the stored actual count already equals 2. The alert can therefore
// come only from the desired side, where "abc" read as 0 differs from 3. The run then replaces the
// bad text with "3".
TEST_F(StorageNodeAlert, AStoredCountThatIsNoNumberCountsAsZero) {
    addPlan("plan", 3);
    setKeyValue("StorageNodeAlertPrevDesiredCount", "abc");
    setKeyValue("StorageNodeAlertPrevActualCount", "2");
    service->setStorageNodeCount(identity.vaultringID, 2);
    EXPECT_TRUE(runAndSeeAlert());
    EXPECT_EQ(std::make_pair(std::string("3"), std::string("2")), storedCounts());
    EXPECT_EQ(1u, trace.count("key:[StorageNodeAlertPrevDesiredCount]"));
}

// Covers three failures: an error status, a good status with a count of the wrong type, and a
// service that no longer listens. None may touch the stored counts, since they are the base for
// the next comparison.
TEST_F(StorageNodeAlert, AFailedRequestLogsOneLineAndWritesNothing) {
    addPlan("plan", 3);
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // Read as a number, the quoted 3 would mean enough nodes and no alert. It is the empty stored
    // counts and the log line that show the reply was rejected.
    const Case cases[] = {
        {"service error", ScriptedReply::jsonError(503, "unavailable")},
        {"count as text", ScriptedReply::withBody(200, "application/json", R"({"count": "3"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Attached anew for each case, so that the count of one failure line is per case.
        trace.attach();
        service->scriptReply(c.reply);
        EXPECT_FALSE(runAndSeeAlert());
        EXPECT_EQ(std::make_pair(std::string(), std::string()), storedCounts());
        EXPECT_EQ(1u, trace.countStartingWith(
                          "StorageNodeAlertTask::conditionallyCreateAlert: get command request FAILED! error msg:["));
        EXPECT_FALSE(trace.contains("End of Storage Alert task..."));
    }
    // Comes last because the service is not started again in this test.
    service->stopListening();
    trace.attach();
    EXPECT_FALSE(runAndSeeAlert());
    EXPECT_EQ(std::make_pair(std::string(), std::string()), storedCounts());
    EXPECT_EQ(1u, trace.countStartingWith("StorageNodeAlertTask::conditionallyCreateAlert: get command request FAILED!"));
}

// A run costs one request even without any plan, and the pool's ID is part of its path.
TEST_F(StorageNodeAlert, AsksTheServiceForThePoolsDataNodeCount) {
    makeTask<StorageNodeAlertTask>()->execute();
    ASSERT_EQ(1u, service->requests().size());
    EXPECT_EQ("GET", service->requests().front().method);
    EXPECT_EQ("/vrapi/storagenodes/" + identity.vaultringID.toString() + "/datacount", service->requests().front().path);
    auto task = backup::tasks::StorageNodeAlertTaskCreator("StorageNodeAlert").createTask(identity);
    EXPECT_EQ("StorageNodeAlert-" + identity.vaultringID.toString(), task->name());
    EXPECT_EQ((std::list<int>{4}), task->waitForTypes());
}

} // namespace
} // namespace zarv::test
