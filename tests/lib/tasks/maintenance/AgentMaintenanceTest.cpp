/*
 * Starts the built agent on a catalog prepared beforehand and judges it from outside: by lines in
 * its log, its exit code, the run record it leaves and the requests the storage double received.
 * In those tests the catalog and registry are set up before RunningAgent is constructed, so the
 * agent's first check already finds them. The last test needs no agent: it hooks the dispatcher to
 * the shared timer of the test process and counts slots on the notification center.
 */
#include "AgentLaunch.h"
#include "IdentityCatalog.h"
#include "RunningAgent.h"
#include "StorageServiceDouble.h"

#include "tasks/TaskSchedulerBackup.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"
#include "utils/SharedTimer.h"

#include <Poco/File.h>
#include <Poco/Process.h>

namespace zarv::test {
namespace {

class AgentMaintenance : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so a missing executable shows as
    // skipped and not as failed.
    void SetUp() override {
        if (!Poco::File(agentExecutable()).exists())
            GTEST_SKIP() << "the agent is not built at " << agentExecutable();
    }
};

TEST_F(AgentMaintenance, SchedulesTheCatalogsPlansAtStart) {
    IdentityCatalog catalog;
    const std::string plan = catalog.addPlan("hourly");
    catalog.setSchedule(plan, data::ScheduleEntry::kInterval, {60});
    RunningAgent agent;
    EXPECT_TRUE(waitForAgentLog("Scheduling interval task (60 minutes) to start at ")) << agentLog();
    EXPECT_EQ(0, agent.stop()) << agentLog();
}

TEST_F(AgentMaintenance, AVersionPolicyRunAtOnceIsQueuedAtTheFirstCheckAndRecorded) {
    IdentityCatalog catalog;
    ASSERT_TRUE(setUserRegistryString("vpmainttask-runnow", "1"));
    const std::string pool = catalog.identity.vaultringID.toString();
    RunningAgent agent;
    EXPECT_TRUE(waitForAgentLog("*** Task Scheduler - queueing task name:[VersionPolicyMaintenance-" + pool + "]"))
        << agentLog();
    // The queueing line comes before the work is done; waiting for the closing line keeps stop
    // from cutting the run short.
    EXPECT_TRUE(waitForAgentLog("End of Version Pruning...")) << agentLog();
    EXPECT_EQ(0, agent.stop()) << agentLog();
    EXPECT_TRUE(catalog.runRecord("VersionPolicyMaintenance-" + pool + "-" + catalog.identity.userID.toString()));
}

TEST_F(AgentMaintenance, TheStorageNodeAlertRunsAtTheFirstCheckAgainstTheService) {
    StorageServiceDouble service;
    // The catalog takes the id of the double's pool, so the agent asks about a pool the service
    // knows.
    IdentityCatalog catalog(service.addPool("pool", "secret").id);
    const std::string pool = catalog.identity.vaultringID.toString();
    RunningAgent agent;
    EXPECT_TRUE(waitForAgentLog("End of Storage Alert task...")) << agentLog();
    EXPECT_EQ(0, agent.stop()) << agentLog();
    bool asked = false;
    for (const RecordedRequest& request : service.requests())
        asked = asked || (request.method == "GET" && request.path == "/vrapi/storagenodes/" + pool + "/datacount");
    EXPECT_TRUE(asked);
}

TEST(DispatcherOnTheSharedTimer, IsReleasedWithTheTimer) {
    auto center = getBackupNotificationCenter();
    ASSERT_TRUE(center);
    // Compared with a baseline because other code may hold slots too: scheduling must add exactly
    // one, and shutdown must bring the count back.
    const std::size_t hooks = center->fileVersionStored.num_slots();
    backup::tasks::TaskSchedulerBackup::scheduleTask();
    EXPECT_EQ(hooks + 1, center->fileVersionStored.num_slots());
    shutdownTimer();
    // The timer dropped the dispatcher: no check runs again, and its hook is gone.
    EXPECT_EQ(hooks, center->fileVersionStored.num_slots());
    EXPECT_THROW(backup::tasks::TaskSchedulerBackup::scheduleTask(), Poco::Exception);
}

} // namespace
} // namespace zarv::test
