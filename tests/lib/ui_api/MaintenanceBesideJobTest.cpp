// A user's backup beside the maintenance walks of the running agent: the
// walks hold nothing of the catalog between their pages.
#include "JobRoutesSupport.h"

#include "ui_api/json/JobStatus.h"

#include "tasks/IdentityWalk.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/ReplicateMaintenanceTask.h"
#include "tasks/StorageDestinationMaintenanceTask.h"
#include "tasks/TaskQueue.h"

#include <Poco/File.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

// Marker files through which the test and the agent's process hand the walks
// on: "walk" (test: queue the walks), "held-<task type>" (agent: a walk waits
// between two pages), "release" (test: go on), "done-<task type>" (agent: the
// walk ended).
std::string gateFolder() {
    return AgentRoutes::environment->root() + "/walk-gate";
}

std::string marker(const std::string& name) {
    return gateFolder() + "/" + name;
}

std::string marker(const char* prefix, Task::TaskType type) {
    return marker(prefix + std::to_string(type));
}

bool exists(const std::string& path) {
    return Poco::File(path).exists();
}

void waitForMarker(const std::string& path) {
    while (!exists(path))
        std::this_thread::sleep_for(10ms);
}

// Runs in the agent's process beside the agent: holds each walk between its
// first two pages until released, and queues a replication and a destination
// walk of every identity on the agent's task queue when the test asks.
void walkOnRequest() {
    backup::tasks::MaintenancePauses pauses;
    pauses.betweenPages = [](Task& task) {
        writeWholeFile(marker("held-", task.type()), "");
        waitForMarker(marker("release"));
    };
    backup::tasks::setMaintenancePauses(pauses);
    waitForMarker(marker("walk"));
    std::vector<Task::Ptr> walks;
    backup::tasks::forEachIdentityUntilCancelled(nullptr, "walks", [&](const VRIdentifier& identity) {
        walks.push_back(backup::tasks::ReplicateMaintenanceTaskCreator("ReplicateMaintenance").createTask(identity));
        walks.push_back(backup::tasks::StorageDestinationMaintenanceTaskCreator("StorageDestinationMaintenance")
                            .createTask(identity));
    });
    for (const Task::Ptr& walk : walks)
        TaskQueue::instance().queue(walk);
    for (const Task::Ptr& walk : walks) {
        while (!walk->waitForDone(100)) {
        }
        writeWholeFile(marker("done-", walk->type()), "");
    }
}

class MaintenanceBesideJob : public JobRoutes {
public:
    static void SetUpTestSuite() {
        environment = std::make_unique<XdgEnvironment>();
        Poco::File(gateFolder()).createDirectories();
        startAgent(walkOnRequest);
    }

protected:
    // A held walk would keep the agent from ending.
    void TearDown() override { writeWholeFile(marker("release"), ""); }

    // The backed-up plan the walks go through: more files than a page.
    std::string addWalkedPlan(const PoolUser& user, int files) {
        const std::string folder = environment->root() + "/walked";
        Poco::File(folder).createDirectories();
        for (int n = 0; n < files; ++n) {
            const std::string path = folder + "/f" + std::to_string(n) + ".txt";
            writeWholeFile(path, "file " + std::to_string(n));
            Poco::File(path).setLastModified(Poco::Timestamp() - 100 * Poco::Timespan::SECONDS);
        }
        const std::string plan = addPlan(user.token, "Walked", folder);
        backUp(user.token, plan, "Walked");
        // A destination marks the plan for the destination walk; the first
        // replication walk of an identity goes through every plan.
        Json::Value destination;
        destination["backupPlanGUID"] = plan;
        destination["storageNodeGUID"] = createRandomUuidString();
        EXPECT_EQ(postJson("/vrapi/backupplans/" + plan + "/storagedestination", destination,
                           {authHeader(user.token)})
                      .status,
                  200);
        return plan;
    }

    Json::Value versionsOf(const PoolUser& user, const std::string& name) {
        const HeaderList auth = {authHeader(user.token)};
        const Json::Value page =
            parse(request("GET", "/vrapi/localfiles?numVersions=0&nameMatches=" + name, auth).body);
        EXPECT_EQ(page["files"].size(), 1u) << page;
        const std::string path = "/vrapi/localfiles/" + page["files"][0]["fileInfoGUID"].asString() +
                                 "/storedfileversions";
        return parse(request("GET", path, auth).body);
    }
};

TEST_F(MaintenanceBesideJob, ABackupStartsAndStoresItsFilesWhileBothWalksAreHeldBetweenPages) {
    const PoolUser user = newPoolUser();
    addWalkedPlan(user, 150);
    const std::string plan = addPlan(user.token, "Beside", makeTree("beside"));

    writeWholeFile(marker("walk"), "");
    ASSERT_TRUE(waitUntil([] {
        return exists(marker("held-", Task::Replication)) && exists(marker("held-", Task::StorageDestination));
    })) << agent->output();

    const HeaderList auth = {authHeader(user.token)};
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/backupjob", auth).status, 200);
    const auto started = [&] {
        const int status = statusEntry(user.token, "backupJobs", "backupPlanGUID", plan)["status"].asInt();
        return status == backup::kJobRunning || status == backup::kJobPreparing || status == backup::kJobCompleted;
    };
    EXPECT_TRUE(waitUntil(started));
    // The walks stay held until this test lets them go: a job that waited for
    // them would not start at all.
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 10s);
    ASSERT_TRUE(waitForBackupStatus(user.token, plan, backup::kJobCompleted)) << statusDocument(user.token);
    for (const char* name : {"a.txt", "b.bin", "c.txt"}) {
        const Json::Value versions = versionsOf(user, name);
        ASSERT_EQ(versions.size(), 1u) << name << versions;
        EXPECT_EQ(versions[0]["status"].asInt(), 2) << name;
    }
    EXPECT_FALSE(exists(marker("done-", Task::Replication)));
    EXPECT_FALSE(exists(marker("done-", Task::StorageDestination)));

    writeWholeFile(marker("release"), "");
    EXPECT_TRUE(waitUntil([] {
        return exists(marker("done-", Task::Replication)) && exists(marker("done-", Task::StorageDestination));
    })) << agent->output();
    // Both walks went through every file of the walked plan after their hold.
    int destinations = 0;
    int replications = 0;
    for (const RecordedRequest& sent : service->requests()) {
        destinations += sent.hasHeader("X-StorageDestinations");
        replications += sent.hasHeader("X-ReplicationCount");
    }
    EXPECT_GE(destinations, 150);
    EXPECT_GE(replications, 150);
}

} // namespace
} // namespace zarv::test
