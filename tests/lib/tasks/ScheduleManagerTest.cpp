#include "FakeBackupJobControl.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "TraceCapture.h"

#include "tasks/ScheduleManager.h"
#include "utils/NotificationCenter.h"

#include <Poco/LocalDateTime.h>

#include <boost/make_shared.hpp>

#include <set>
#include <tuple>
#include <thread>

namespace zarv::test {
namespace {

using data::ScheduleEntry;
using scheduler::BackupTask;
using scheduler::ScheduleManager;

// Central European time: the clocks go back on 25 October 2026 at 03:00.
const ProcessTimeZone kZone("CET-1CEST,M3.5.0,M10.5.0/3");

Poco::Timestamp local(int year, int month, int day, int hour, int minute) {
    return instantOf(Poco::LocalDateTime(year, month, day, hour, minute));
}

class ScheduleManagerTest : public ::testing::Test {
protected:
    ScheduleManagerTest() { clock->setLocalNow(2026, 6, 10, 10, 7); }

    boost::shared_ptr<ScheduleManager> startManager() {
        auto manager = boost::make_shared<ScheduleManager>();
        manager->start();
        return manager;
    }

    // What the timer holds for the identity's plans, cancelled ones included.
    std::vector<FakeSchedulingClock::Scheduled> scheduledFor(const std::string& planGUID, bool liveOnly = false) {
        std::vector<FakeSchedulingClock::Scheduled> result;
        for (const auto& entry : liveOnly ? clock->live() : clock->scheduled()) {
            const auto* task = dynamic_cast<const BackupTask*>(entry.task.get());
            if (task && task->identity() == catalog.identity && task->planGUID() == planGUID)
                result.push_back(entry);
        }
        return result;
    }

    void runLast(const std::string& planGUID) {
        const auto entries = scheduledFor(planGUID);
        ASSERT_FALSE(entries.empty());
        Poco::Util::TimerTask::Ptr task = entries.back().task;
        task->run();
    }

    void emitModified(const std::string& planGUID) {
        getBackupNotificationCenter()->backupPlanModified(catalog.identity, catalog.plan(planGUID));
    }

    InstalledFakeClock clock;
    InstalledJobControl jobs;
    IdentityCatalog catalog;
    TraceCapture trace;
};

TEST_F(ScheduleManagerTest, IntervalGridFromLocalMidnight) {
    struct Case {
        int minutes;
        int hour, minute, second;
        Poco::Timestamp first;
        const char* line;
    };
    const Case cases[] = {
        {60, 10, 7, 0, local(2026, 6, 10, 11, 0),
         "Scheduling interval task (60 minutes) to start at Wednesday, 10 Jun 26 09:00:00 GMT"},
        {60, 10, 0, 30, local(2026, 6, 10, 11, 0),
         "Scheduling interval task (60 minutes) to start at Wednesday, 10 Jun 26 09:00:00 GMT"},
        {45, 10, 7, 0, local(2026, 6, 10, 10, 30),
         "Scheduling interval task (45 minutes) to start at Wednesday, 10 Jun 26 08:30:00 GMT"},
        {1440, 10, 7, 0, local(2026, 6, 11, 0, 0),
         "Scheduling interval task (1440 minutes) to start at Wednesday, 10 Jun 26 22:00:00 GMT"},
        {100, 10, 7, 0, local(2026, 6, 10, 11, 40),
         "Scheduling interval task (100 minutes) to start at Wednesday, 10 Jun 26 09:40:00 GMT"},
    };
    auto manager = boost::make_shared<ScheduleManager>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        clock->clearRecords();
        trace.attach();
        clock->setLocalNow(2026, 6, 10, c.hour, c.minute, c.second);
        manager->scheduleIntervalTask(new BackupTask(catalog.identity, "P"), c.minutes);
        ASSERT_EQ(1u, clock->scheduled().size());
        EXPECT_EQ(c.first, clock->scheduled()[0].time);
        EXPECT_EQ(c.minutes * 60000L, clock->scheduled()[0].period);
        EXPECT_TRUE(trace.hasLine(c.line));
    }
}

TEST_F(ScheduleManagerTest, TimeOfDayPicksTheNextListedMinuteAndRearmsAfterTheRun) {
    auto manager = boost::make_shared<ScheduleManager>();
    clock->setLocalNow(2026, 6, 10, 5, 0);
    manager->scheduleTimeOfDayTask(new BackupTask(catalog.identity, "P"), {240, 240, 600, 1200});
    clock->setLocalNow(2026, 6, 10, 20, 30);
    manager->scheduleTimeOfDayTask(new BackupTask(catalog.identity, "P"), {240, 240, 600, 1200});
    ASSERT_EQ(2u, clock->scheduled().size());
    EXPECT_EQ(local(2026, 6, 10, 10, 0), clock->scheduled()[0].time);
    EXPECT_EQ(local(2026, 6, 11, 4, 0), clock->scheduled()[1].time);
    EXPECT_EQ(0, clock->scheduled()[1].period);
    EXPECT_TRUE(trace.hasLine(
        "Scheduling TOD task (240 minutes past midnight) to start at Thursday, 11 Jun 26 02:00:00 GMT"));

    // Stored in the order 600, 240, 1200: the run at 04:00 is armed again for 10:00.
    const std::string plan = catalog.addPlan("tod");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {600, 240, 1200});
    clock->clearRecords();
    clock->setLocalNow(2026, 6, 10, 3, 0);
    manager = startManager();
    ASSERT_EQ(1u, scheduledFor(plan).size());
    EXPECT_EQ(local(2026, 6, 10, 4, 0), scheduledFor(plan)[0].time);
    clock->setLocalNow(2026, 6, 10, 4, 0);
    runLast(plan);
    ASSERT_EQ(2u, scheduledFor(plan).size());
    EXPECT_EQ(local(2026, 6, 10, 10, 0), scheduledFor(plan)[1].time);
    EXPECT_EQ(scheduledFor(plan)[0].task, scheduledFor(plan)[1].task);
    ASSERT_EQ(1u, jobs->starts().size());
    EXPECT_EQ(FakeBackupJobControl::Start(catalog.identity, plan), jobs->starts()[0]);
}

TEST_F(ScheduleManagerTest, TheEveningBeforeTheClocksGoBackA4amPlanIsArmedFor4amWallClock) {
    const std::string plan = catalog.addPlan("night");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {240});
    clock->setLocalNow(2026, 10, 24, 20, 0);
    auto manager = startManager();
    ASSERT_EQ(1u, scheduledFor(plan).size());
    EXPECT_EQ(local(2026, 10, 25, 4, 0), scheduledFor(plan)[0].time); // 03:00 UTC, not 02:00
}

TEST_F(ScheduleManagerTest, OddScheduleRowsGiveNoTaskOrOnlyTheirValidMinutes) {
    const std::string a = catalog.addPlan("A");
    const std::string b = catalog.addPlan("B");
    const std::string c = catalog.addPlan("C");
    {
        // Written past the store, which refuses such values.
        Poco::Data::Session s = catalog.session();
        const std::vector<std::tuple<std::string, int, int>> rows = {
            {a, ScheduleEntry::kTimeOfDay, 1500}, {a, ScheduleEntry::kTimeOfDay, 600},
            {b, ScheduleEntry::kTimeOfDay, 1500}, {c, ScheduleEntry::kInterval, 60}};
        for (const auto& [plan, type, value] : rows)
            s << "INSERT INTO ScheduleEntry(backupPlanGUID, type, value) VALUES(?, ?, ?)",
                Poco::Data::Keywords::bind(plan), Poco::Data::Keywords::bind(type), Poco::Data::Keywords::bind(value),
                Poco::Data::Keywords::now;
    }
    clock->setLocalNow(2026, 6, 10, 5, 0);
    auto manager = startManager();
    ASSERT_EQ(1u, scheduledFor(a).size());
    EXPECT_EQ(local(2026, 6, 10, 10, 0), scheduledFor(a)[0].time);
    EXPECT_TRUE(scheduledFor(b).empty());
    EXPECT_EQ(0u, manager->tasksOf(catalog.identity).count(b));
    ASSERT_EQ(1u, scheduledFor(c).size());
    EXPECT_EQ(local(2026, 6, 10, 6, 0), scheduledFor(c)[0].time);

    Poco::Data::Session s = catalog.session();
    data::ScheduleEntryStore store(&s);
    Poco::LocalDateTime next;
    ASSERT_TRUE(store.getNextRunTime(a, next));
    EXPECT_EQ(local(2026, 6, 10, 10, 0), instantOf(next));
    EXPECT_FALSE(store.getNextRunTime(b, next));
}

TEST_F(ScheduleManagerTest, RefusedFailedOrThrowingStartsKeepBothKindsGoing) {
    const std::string hourly = catalog.addPlan("hourly");
    catalog.setSchedule(hourly, ScheduleEntry::kInterval, {60});
    const std::string daily = catalog.addPlan("daily");
    catalog.setSchedule(daily, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();

    jobs->refuse = true;
    runLast(hourly);
    runLast(daily);
    jobs->refuse = false;
    jobs->throwOnStart = true;
    trace.attach();
    runLast(daily);
    EXPECT_TRUE(trace.contains("storage service unreachable"));

    EXPECT_EQ(1u, scheduledFor(hourly, true).size()); // the fixed-rate task stays on the timer
    EXPECT_EQ(3u, scheduledFor(daily).size());         // armed again after each run
    EXPECT_EQ(3u, jobs->starts().size());
}

TEST_F(ScheduleManagerTest, WithoutTheFileProcessorTheStartFailsAndTheTaskIsRearmed) {
    installBackupJobControl(nullptr);
    const std::string daily = catalog.addPlan("daily");
    catalog.setSchedule(daily, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();
    trace.attach();
    runLast(daily);
    EXPECT_TRUE(trace.contains("The subsystem has not been registered"));
    EXPECT_EQ(2u, scheduledFor(daily).size());
}

TEST_F(ScheduleManagerTest, PlansFollowTheirNotifications) {
    const std::string plan = catalog.addPlan("later");
    auto manager = startManager();
    EXPECT_TRUE(manager->knowsIdentity(catalog.identity));
    EXPECT_TRUE(scheduledFor(plan).empty()); // no entries, no task

    catalog.setSchedule(plan, ScheduleEntry::kInterval, {30});
    emitModified(plan);
    ASSERT_EQ(1u, scheduledFor(plan, true).size());

    catalog.setSchedule(plan, ScheduleEntry::kInterval, {15});
    emitModified(plan);
    ASSERT_EQ(1u, scheduledFor(plan, true).size());
    EXPECT_EQ(15 * 60000L, scheduledFor(plan, true)[0].period);

    getBackupNotificationCenter()->backupPlanDeleted(catalog.identity, plan);
    EXPECT_TRUE(scheduledFor(plan, true).empty());
    EXPECT_TRUE(manager->tasksOf(catalog.identity).empty());

    // A created notification for a plan that is gone schedules nothing.
    catalog.deletePlan(plan);
    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, plan);
    EXPECT_TRUE(scheduledFor(plan, true).empty());
}

TEST_F(ScheduleManagerTest, CreatedTwiceThenDeletedLeavesNoLiveTask) {
    auto manager = startManager();
    const std::string plan = catalog.addPlan("twice");
    catalog.setSchedule(plan, ScheduleEntry::kInterval, {60});
    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, plan);
    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, plan);
    EXPECT_EQ(2u, scheduledFor(plan).size());
    EXPECT_EQ(1u, scheduledFor(plan, true).size());
    getBackupNotificationCenter()->backupPlanDeleted(catalog.identity, plan);
    EXPECT_TRUE(scheduledFor(plan, true).empty());
}

TEST_F(ScheduleManagerTest, RemovingTheIdentityCancelsAndForgetsItUntilTheNextNotification) {
    const std::string first = catalog.addPlan("first");
    catalog.setSchedule(first, ScheduleEntry::kInterval, {60});
    const std::string second = catalog.addPlan("second");
    catalog.setSchedule(second, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();
    EXPECT_EQ(2u, manager->tasksOf(catalog.identity).size());

    getBackupNotificationCenter()->vaultringRemoved(catalog.identity);
    EXPECT_FALSE(manager->knowsIdentity(catalog.identity));
    EXPECT_TRUE(scheduledFor(first, true).empty());
    EXPECT_TRUE(scheduledFor(second, true).empty());

    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, first);
    EXPECT_EQ(2u, manager->tasksOf(catalog.identity).size()); // every live plan at once
    EXPECT_EQ(1u, scheduledFor(second, true).size());
}

TEST_F(ScheduleManagerTest, AChangeDuringTheRunIsScheduledExactlyOnce) {
    const std::string plan = catalog.addPlan("busy");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();
    jobs->onStart = [&] { emitModified(plan); };
    runLast(plan);
    jobs->onStart = nullptr;

    const auto live = scheduledFor(plan, true);
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(manager->tasksOf(catalog.identity).at(plan).get(), live[0].task.get());
}

TEST_F(ScheduleManagerTest, TasksOnTheTimerOutliveTheirManager) {
    const std::string plan = catalog.addPlan("orphan");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();
    manager.reset();
    runLast(plan); // the callback finds no manager
    EXPECT_EQ(1u, jobs->starts().size());
    EXPECT_EQ(1u, scheduledFor(plan).size());
}

TEST_F(ScheduleManagerTest, NoTimerNoTask) {
    const std::string plan = catalog.addPlan("late");
    catalog.setSchedule(plan, ScheduleEntry::kInterval, {60});
    clock->setTimerPresent(false);
    auto manager = startManager();
    EXPECT_TRUE(manager->tasksOf(catalog.identity).empty());
}

TEST_F(ScheduleManagerTest, NotificationsFromSeveralThreadsDuringARearm) {
    const std::string plan = catalog.addPlan("raced");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {600, 700});
    const std::string other = catalog.addPlan("other");
    catalog.setSchedule(other, ScheduleEntry::kInterval, {60});
    auto manager = startManager();

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 10; ++n) {
                if (t == 0)
                    emitModified(plan);
                else if (t == 1)
                    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, other);
                else
                    manager->rescheduleTimeOfDayTask(catalog.identity, plan);
            }
        });
    }
    for (int n = 0; n < 10; ++n) {
        auto held = manager->tasksOf(catalog.identity);
        if (held.count(plan))
            held[plan]->run();
    }
    for (auto& thread : threads)
        thread.join();
    std::set<const Poco::Util::TimerTask*> live;
    for (const auto& entry : scheduledFor(plan, true))
        live.insert(entry.task.get());
    EXPECT_EQ(1u, live.size());
    EXPECT_EQ(1u, scheduledFor(other, true).size());
}

} // namespace
} // namespace zarv::test
