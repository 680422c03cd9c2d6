/*
 * Checks the task that compares the nodes named by a catalog's storage destinations with the list
 * the service gives, raises an alert for each node no longer listed and deletes its rows. A test
 * adds destinations, sets the double's list, calls run and then looks at the posted alerts, the
 * stored alert keys and the rows left. The deleted rows are the task's memory, so a later run has
 * nothing to report twice. A list that cannot be fetched or read in full must leave both rows and
 * alerts alone.
 */
#include "MaintenanceTaskFixture.h"

#include "tasks/DeletedNodeDetectionTask.h"

namespace zarv::test {
namespace {

using backup::tasks::DeletedNodeDetectionTask;

// The node's GUID follows this prefix, so an alert key tells which node was lost.
const std::string kAlertPrefix = "storageDestinationAlert-StorageNodeDeleted-";

class DeletedNodeDetection : public MaintenanceTaskFixture {
protected:
    DeletedNodeDetection() {
        planA = addPlan("first");
        planB = addPlan("second");
    }

    void listNodes(const std::vector<std::string>& nodes) {
        // Created as an array, so an empty node list is sent as [] and not as null. The task takes
        // the first as a valid answer naming no node.
        Json::Value documents(Json::arrayValue);
        for (const std::string& node : nodes)
            documents.append(StorageServiceDouble::storageNodeDocument(node, getMachineID()));
        service->setStorageNodes(identity.vaultringID, documents);
    }

    // Counts over all plans, so 0 means that no plan names the node any more.
    int rowsOf(const std::string& node) {
        Poco::Data::Session s = session();
        int rows = 0;
        s << "SELECT COUNT(*) FROM StorageDestination WHERE storageNodeGUID = ?", Poco::Data::Keywords::into(rows),
            Poco::Data::Keywords::bind(node), Poco::Data::Keywords::now;
        return rows;
    }

    // Runs the task as the queue does; the text it ended with, if any.
    std::string run() {
        auto task = makeTask<DeletedNodeDetectionTask>();
        // run keeps an exception in lastException where execute would let it out. An empty result
        // therefore means that the task ended without an error.
        task->run();
        return task->lastException() ? task->lastException()->message() : "";
    }

    std::string planA, planB;
    const std::string nodeA = createRandomUuidString();
    const std::string nodeB = createRandomUuidString();
    const std::string nodeC = createRandomUuidString();
};

// nodeB is named by two plans but gives one alert, since alerts go by node and not by row. nodeC
// is listed by the service but used by no plan, and it causes nothing.
TEST_F(DeletedNodeDetection, ANodeTheServiceNoLongerListsRaisesOneAlertAndLosesItsRows) {
    addDestination(planA, nodeA);
    addDestination(planA, nodeB);
    addDestination(planB, nodeB);
    listNodes({nodeA, nodeC});
    EXPECT_EQ("", run());
    EXPECT_EQ(std::vector<std::string>{kAlertPrefix + nodeB}, postedAlerts());
    EXPECT_EQ(std::vector<std::string>{kAlertPrefix + nodeB}, alertKeys());
    EXPECT_EQ(0, rowsOf(nodeB));
    EXPECT_EQ(1, rowsOf(nodeA));
    Poco::Data::Session s = session();
    std::vector<data::AlertEntry> alerts;
    data::BackupAlertStore(&s).getAlerts(alerts);
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("A preferred storage destination has been deleted and can no longer be used.", alerts[0].text);
    EXPECT_EQ(data::kStorageSetupAlert, alerts[0].type);
    // Deleting its rows was the record: the next run raises nothing.
    EXPECT_EQ("", run());
    EXPECT_EQ(1u, postedAlerts().size());
}

TEST_F(DeletedNodeDetection, AnEmptyListCountsEveryNamedNodeAsDeletedAndGUIDsCompareExactly) {
    addDestination(planA, nodeA);
    addDestination(planB, nodeB);
    std::string upperA = nodeA;
    std::transform(upperA.begin(), upperA.end(), upperA.begin(), ::toupper);
    // The same GUID in upper case counts as another node. With only this form listed, the
    // lower-case nodeA is treated as deleted and its row goes, while this row stays.
    addDestination(planB, upperA);
    listNodes({upperA});
    EXPECT_EQ("", run());
    std::vector<std::string> posted = postedAlerts();
    // Sorted on both sides because the GUIDs are random and the order of the alerts is not part of
    // what is checked.
    std::sort(posted.begin(), posted.end());
    std::vector<std::string> expected{kAlertPrefix + nodeA, kAlertPrefix + nodeB};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, posted);
    EXPECT_EQ(0, rowsOf(nodeA));
    EXPECT_EQ(1, rowsOf(upperA));

    // Now the last node is gone as well. Its alert joins the two from the first run, which makes
    // three.
    listNodes({});
    EXPECT_EQ("", run());
    EXPECT_EQ(0, rowsOf(upperA));
    EXPECT_EQ(3u, postedAlerts().size());
}

TEST_F(DeletedNodeDetection, NoDestinationsMeansNothingHappens) {
    listNodes({});
    EXPECT_EQ("", run());
    EXPECT_TRUE(postedAlerts().empty());
}

TEST_F(DeletedNodeDetection, AFailedOrUnreadableNodeListTouchesNoRow) {
    addDestination(planA, nodeA);
    addDestination(planA, nodeB);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // In the first case nodeB is missing from the documents that can be read. A task that used the
    // readable part would delete its rows, so one bad document must spoil the whole list.
    const Case cases[] = {
        {"unreadable node", [&] {
             Json::Value documents(Json::arrayValue);
             documents.append(StorageServiceDouble::storageNodeDocument(nodeA, getMachineID()));
             documents.append(Json::Value(Json::objectValue));
             service->setStorageNodes(identity.vaultringID, documents);
         }},
        {"not an array", [&] { service->setStorageNodes(identity.vaultringID, Json::Value(Json::objectValue)); }},
        {"service error", [&] { service->scriptReply(ScriptedReply::jsonError(500, "failed")); }},
        {"unreachable", [&] { service->stopListening(); }},
    };
    // The cases share the two rows, which works because none may change them. The case that stops
    // the service comes last, as nothing starts it again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ("Error sending getallstoragenodeguids command to zvrstorage", run());
        EXPECT_EQ(1, rowsOf(nodeA));
        EXPECT_EQ(1, rowsOf(nodeB));
        EXPECT_TRUE(postedAlerts().empty());
    }
}

TEST_F(DeletedNodeDetection, TheCreatorNamesTheTaskByPoolAndUser) {
    auto task = backup::tasks::DeletedNodeDetectionTaskCreator("StorageNodeDetection").createTask(identity);
    EXPECT_EQ("StorageNodeDetection-" + identity.vaultringID.toString() + "-" + identity.userID.toString(),
              task->name());
    EXPECT_EQ(Task::DeletedNodeDetection, task->type());
    EXPECT_TRUE(task->waitForTypes().empty());
    EXPECT_TRUE(task->preemptTypes().empty());
}

} // namespace
} // namespace zarv::test
