// The agent's post-initialisation in a test process: the catalog timers, the
// seven maintenance templates and the dispatcher, on the fake clock and on
// the real shared timer.

#include "WaitUntil.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "SchedulerTemplates.h"
#include "StorageServiceDouble.h"
#include "TraceCapture.h"

#include "agent/BackupInitializer.h"
#include "tasks/MaintenanceStartup.h"
#include "tasks/TaskQueue.h"
#include "tasks/TaskSchedulerBackup.h"
#include "tasks/TaskSchedulerQueue.h"
#include "tasks/backup/BackupDatabases.h"
#include "tasks/backup/CatalogTimerSettings.h"
#include "tasks/backup/DatabaseMaintenance.h"
#include "utils/NotificationCenter.h"
#include "utils/SharedTimer.h"

#include <chrono>
#include <thread>

namespace zarv::test {
namespace {

using namespace backup::tasks;
using namespace std::chrono_literals;

// Gives the index of the first line that begins with the prefix, or the number of lines if there
// is none. A missing line thus sorts after the ones that exist, which the order checks rely on.
std::size_t lineIndex(const TraceCapture& trace, const std::string& prefix) {
    const auto lines = trace.lines();
    for (std::size_t n = 0; n < lines.size(); ++n)
        if (lines[n].rfind(prefix, 0) == 0)
            return n;
    return lines.size();
}

// Entries hold tasks through a base pointer, so the dynamic type tells which class was scheduled.
template <class T>
bool is(const FakeSchedulingClock::Scheduled& entry) {
    return dynamic_cast<const T*>(entry.task.get()) != nullptr;
}

// The maintenance templates a start-up registers leave with the case.
struct TemplatesRemovedAtEnd {
    // Cleaning up in a destructor also works when an ASSERT leaves the test early, so the
    // templates do not reach the next test in this process.
    ~TemplatesRemovedAtEnd() { removeEverySchedulerTemplate(); }
};

TEST(MaintenanceStartup, PostInitializationArmsTheTimersThenTheTemplatesThenTheDispatcher) {
    TemplatesRemovedAtEnd templatesRemoved;
    InstalledFakeClock clock;
    TraceCapture trace;
    BackupInitializer initializer(*CatalogTestProcess::application);

    // The failing start comes first on purpose. Timers are armed before templates are registered,
    // so the exception must leave the template list empty, and the same initializer must then
    // succeed once a timer is present.
    clock->setTimerPresent(false);
    try {
        initializer.postInitialize();
        ADD_FAILURE() << "started without a timer";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("missing timer", e.message());
    }
    TaskSchedulerQueue::TemplateList templates;
    TaskSchedulerQueue::instance().copyTemplateList(templates);
    EXPECT_TRUE(templates.empty());

    clock->setTimerPresent(true);
    initializer.postInitialize();
    TaskSchedulerQueue::instance().copyTemplateList(templates);
    std::vector<std::string> names;
    for (const auto& entry : templates)
        names.push_back(entry->item->configName);
    // Compared as a vector, so the order of registration counts as well as the names.
    EXPECT_EQ((std::vector<std::string>{"usagemainttask", "vpmainttask", "replicatemainttask", "fvccmainttask",
                                        "storagenodealerttask", "storagedestmainttask", "storagenodedetectiontask"}),
              names);

    const auto scheduled = clock->scheduled();
    // One periodic check, two entries for each of the two purges and one for the dispatcher make
    // six. The records are not cleared after the failed attempt, so the count also shows that it
    // scheduled nothing.
    ASSERT_EQ(6u, scheduled.size());
    EXPECT_TRUE(is<BackupDatabases>(scheduled[0]));
    EXPECT_EQ(300000, scheduled[0].period);
    EXPECT_TRUE(is<AlertMaintenance>(scheduled[1]) && is<AlertMaintenance>(scheduled[2]));
    EXPECT_TRUE(is<EventLogMaintenance>(scheduled[3]) && is<EventLogMaintenance>(scheduled[4]));
    EXPECT_TRUE(is<TaskSchedulerBackupTimerTask>(scheduled[5]));

    const std::size_t alerts = lineIndex(trace, "Alerts maintenance will occur on ");
    const std::size_t events = lineIndex(trace, "Event log maintenance will occur on ");
    const std::size_t dispatcher = lineIndex(trace, "Scheduling the Task Scheduler Queue task...");
    EXPECT_LT(alerts, events);
    EXPECT_LT(events, dispatcher);
    // Rules out a missing dispatcher line, whose index would equal the number of lines. Together
    // with the two comparisons above, this proves that all three lines exist and are in order.
    EXPECT_LT(dispatcher, trace.lines().size());
}

// Runs in a process of its own (see CMakeLists.txt): it stops the process's
// shared timer and task queue for good, as the agent's stop does.
TEST(MaintenanceStartup, DISABLED_OnTheSharedTimerADirtyCatalogIsStoredAndNothingRunsAfterTheTimerStops) {
    TemplatesRemovedAtEnd templatesRemoved;
    // Real time passes in this test, so the delays are cut to 100 ms for the check and the start
    // and 10 ms for the first purge. They have to be set before registerTimerTasks() uses them.
    CatalogTimerSettings lowered;
    lowered.checkPeriodMs = 100;
    lowered.startDelayMs = 100;
    lowered.firstPurgeDelayMs = 10;
    setCatalogTimerSettings(lowered);
    TraceCapture trace;
    BackupInitializer initializer(*CatalogTestProcess::application); // its network subsystem reaches the double
    StorageServiceDouble service;
    IdentityCatalog catalog(service.addPool("pool", "secret").id);
    // Adding a plan marks the catalog dirty, so the periodic check has something to store without
    // further help.
    catalog.addPlan("Documents");
    const std::string chunkPath =
        "/vrapi/storage/" + catalog.identity.vaultringID.toString() + "/" + catalog.identity.toString();
    // Matches the path as well as the method, so an upload for some other catalog does not end the
    // wait.
    auto stored = [&] {
        for (const RecordedRequest& request : service.requests())
            if (request.method == "PUT" && request.path == chunkPath)
                return true;
        return false;
    };
    auto center = getBackupNotificationCenter();
    // Taken before the timers are registered, so the check's slot shows up as exactly one more.
    const std::size_t slots = center->databaseDirty.num_slots();

    registerTimerTasks();
    EXPECT_TRUE(waitUntil(stored));
    // The purges run on the timer's side, so their log lines are waited for and not expected at
    // once.
    EXPECT_TRUE(waitUntil([&] {
        return trace.hasLine("Launching alerts maintenance task") &&
               trace.hasLine("Launching event log maintenance task");
    }));
    EXPECT_TRUE(waitUntil([&] { return center->databaseDirty.num_slots() == slots + 1; }));

    shutdownTimer();
    // The timer dropped its tasks: the periodic check and its slot are gone.
    EXPECT_EQ(slots, center->databaseDirty.num_slots());
    // Counted after the timer has stopped and before the next change. That change marks the
    // catalog dirty with no check left to hear it, and the queue is stopped before the second
    // count, so an equal number shows that nothing more was sent.
    const std::size_t requests = service.requests().size();
    catalog.addPlan("Pictures");
    TaskQueue::instance().stop();
    EXPECT_EQ(requests, service.requests().size());
    // With the shared timer shut down, the three schedule() calls have to throw instead of quietly
    // arming nothing.
    EXPECT_THROW(BackupDatabases::schedule(), Poco::Exception);
    EXPECT_THROW(AlertMaintenance::schedule(), Poco::Exception);
    EXPECT_THROW(EventLogMaintenance::schedule(), Poco::Exception);
    // An empty value puts the default settings back, as they apply to the whole process.
    setCatalogTimerSettings({});
}

} // namespace
} // namespace zarv::test
