/*
 * Tests how backup plans become timer tasks, using a fake clock that records what is scheduled, a
 * fake job control that records the starts, and a catalog holding the plans. A test writes
 * schedule rows, sets the clock and starts a manager, in that order, because due times are worked
 * out from the clock's reading at the time of arming. No real time passes: the test plays the
 * timer by running a recorded task or its calendar arming by hand. It then compares the clock's
 * records, the job starts and the trace lines with expected instants, written as local times in
 * the zone fixed for the process.
 */
#include "FakeBackupJobControl.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "TraceCapture.h"

#include "tasks/ScheduleManager.h"
#include "tasks/TaskSchedulerBackup.h"
#include "tasks/backup/BackupDatabases.h"
#include "tasks/backup/DatabaseMaintenance.h"
#include "utils/NotificationCenter.h"

#include <Poco/LocalDateTime.h>

#include <boost/make_shared.hpp>

#include <optional>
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

// Reads the numbers as wall-clock time in the process's zone, so the offset follows the date:
// 11:00 on 10 June is 09:00 GMT, while 04:00 on 25 October, after the change, is 03:00 GMT.
Poco::Timestamp local(int year, int month, int day, int hour, int minute) {
    return instantOf(Poco::LocalDateTime(year, month, day, hour, minute));
}

class ScheduleManagerTest : public ::testing::Test {
protected:
    // 10:07 lies off the hour and off the usual grids, so a test that keeps this time sees a due
    // time that was rounded up, not the present moment.
    ScheduleManagerTest() { clock->setLocalNow(2026, 6, 10, 10, 7); }

    // Keep the returned pointer for as long as tasks should be armed again: once the manager is
    // gone, a run still starts its job but finds nobody to arm the next one.
    boost::shared_ptr<ScheduleManager> startManager() {
        auto manager = boost::make_shared<ScheduleManager>();
        manager->start();
        return manager;
    }

    // What the timer holds for the identity's plans, cancelled ones included.
    std::vector<FakeSchedulingClock::Scheduled> scheduledFor(const std::string& planGUID, bool liveOnly = false) {
        std::vector<FakeSchedulingClock::Scheduled> result;
        for (const auto& entry : liveOnly ? clock->live() : clock->scheduled()) {
            // The timer also carries tasks that are not backup plans; the cast gives null for
            // those and they are passed over.
            const auto* task = dynamic_cast<const BackupTask*>(entry.task.get());
            if (task && task->identity() == catalog.identity && task->planGUID() == planGUID)
                result.push_back(entry);
        }
        return result;
    }

    // Runs the task itself and not its arming, so there is no due-time check and the clock may
    // stand anywhere. The newest record is used even if it was cancelled.
    void runLast(const std::string& planGUID) {
        const auto entries = scheduledFor(planGUID);
        // A fatal assertion leaves only this helper, so the calling test goes on after a failure
        // here.
        ASSERT_FALSE(entries.empty());
        Poco::Util::TimerTask::Ptr task = entries.back().task;
        task->run();
    }

    // Sends the plan as the catalog has it at this moment; change the schedule first, then call
    // this.
    void emitModified(const std::string& planGUID) {
        getBackupNotificationCenter()->backupPlanModified(catalog.identity, catalog.plan(planGUID));
    }

    // Members are destroyed in reverse order, so the clock, declared first, outlives the other
    // fakes, and also any manager held by a test or a derived fixture.
    InstalledFakeClock clock;
    InstalledJobControl jobs;
    IdentityCatalog catalog;
    TraceCapture trace;
};

// Interval starts are multiples of the interval counted from local midnight, not from now. At
// 10:07, minute 607, a 100-minute plan has passed 600 and is due at 700, which is 11:40; a
// 45-minute plan is due at 630, which is 10:30.
TEST_F(ScheduleManagerTest, IntervalGridFromLocalMidnight) {
    struct Case {
        int minutes;
        int hour, minute, second;
        Poco::Timestamp first;
        const char* line;
    };
    // The second row starts half a minute into the 10:00 slot and still expects 11:00: a slot that
    // has begun is not caught up. The 1440-minute row has only midnight on its grid.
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
    // This manager is never started, so the direct calls below are the only source of records.
    auto manager = boost::make_shared<ScheduleManager>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Clearing the records for each row is what lets the checks below count one entry and read
        // index 0.
        clock->clearRecords();
        trace.attach();
        clock->setLocalNow(2026, 6, 10, c.hour, c.minute, c.second);
        manager->scheduleIntervalTask(new BackupTask(catalog.identity, "P"), c.minutes);
        ASSERT_EQ(1u, clock->scheduled().size());
        EXPECT_EQ(c.first, clock->scheduled()[0].time);
        // The period is in milliseconds, so 60 minutes gives 3,600,000.
        EXPECT_EQ(c.minutes * 60000L, clock->scheduled()[0].period);
        EXPECT_TRUE(trace.hasLine(c.line));
    }
}

// At 05:00, minute 300, the next listed minute is 600, so 10:00 today. At 20:30, minute 1230, even
// 1200 has passed and the search wraps to 240, 04:00 tomorrow. The repeated 240 adds no second
// task.
TEST_F(ScheduleManagerTest, TimeOfDayPicksTheNextListedMinuteAndRearmsAfterTheRun) {
    auto manager = boost::make_shared<ScheduleManager>();
    clock->setLocalNow(2026, 6, 10, 5, 0);
    manager->scheduleTimeOfDayTask(new BackupTask(catalog.identity, "P"), {240, 240, 600, 1200});
    clock->setLocalNow(2026, 6, 10, 20, 30);
    manager->scheduleTimeOfDayTask(new BackupTask(catalog.identity, "P"), {240, 240, 600, 1200});
    ASSERT_EQ(2u, clock->scheduled().size());
    EXPECT_EQ(local(2026, 6, 10, 10, 0), clock->scheduled()[0].time);
    EXPECT_EQ(local(2026, 6, 11, 4, 0), clock->scheduled()[1].time);
    // A period of zero means the timer fires once; later runs depend on the task being armed again
    // after each run.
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
    // The clock stands exactly on the listed minute during the run. The minute just reached must
    // not be picked again, or the plan would start over at once.
    clock->setLocalNow(2026, 6, 10, 4, 0);
    runLast(plan);
    ASSERT_EQ(2u, scheduledFor(plan).size());
    EXPECT_EQ(local(2026, 6, 10, 10, 0), scheduledFor(plan)[1].time);
    // The same task object goes back on the timer, so the manager's hold on it stays valid across
    // runs.
    EXPECT_EQ(scheduledFor(plan)[0].task, scheduledFor(plan)[1].task);
    ASSERT_EQ(1u, jobs->starts().size());
    EXPECT_EQ(FakeBackupJobControl::Start(catalog.identity, plan), jobs->starts()[0]);
}

// The night has 25 hours, so the wait from 20:00 is nine hours, not the eight that subtracting
// clock readings would give.
TEST_F(ScheduleManagerTest, TheEveningBeforeTheClocksGoBackA4amPlanIsArmedFor4amWallClock) {
    const std::string plan = catalog.addPlan("night");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, {240});
    clock->setLocalNow(2026, 10, 24, 20, 0);
    auto manager = startManager();
    ASSERT_EQ(1u, scheduledFor(plan).size());
    EXPECT_EQ(local(2026, 10, 25, 4, 0), scheduledFor(plan)[0].time); // 03:00 UTC, not 02:00
}

// A day has 1440 minutes, so 1500 is no time of day. Plan A drops it and keeps 600, B is left with
// nothing and gets no task, and neither keeps C from its hourly grid.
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
    // The manager's own map must not list B either, or it would hold an entry with nothing on the
    // timer behind it.
    EXPECT_EQ(0u, manager->tasksOf(catalog.identity).count(b));
    ASSERT_EQ(1u, scheduledFor(c).size());
    EXPECT_EQ(local(2026, 6, 10, 6, 0), scheduledFor(c)[0].time);

    // The next run time is also written to the catalog, and only for a plan that was armed, so B
    // has none to read.
    Poco::Data::Session s = catalog.session();
    data::ScheduleEntryStore store(&s);
    Poco::LocalDateTime next;
    ASSERT_TRUE(store.getNextRunTime(a, next));
    EXPECT_EQ(local(2026, 6, 10, 10, 0), instantOf(next));
    EXPECT_FALSE(store.getNextRunTime(b, next));
}

// A 04:00 plan, a 60-minute plan and the 4:00 AM event-log purges, armed at
// 22:00 on 10 June; the timer's runs are played by the test.
class WallClockChanges : public ScheduleManagerTest {
protected:
    // The base constructor has set 10:07, so the clock is moved to 22:00 before anything is armed.
    // The hourly plan is then due at 23:00, and the nightly one at 04:00 the next day.
    WallClockChanges() {
        catalog.setSchedule(night, ScheduleEntry::kTimeOfDay, {240});
        catalog.setSchedule(hourly, ScheduleEntry::kInterval, {60});
        clock->setLocalNow(2026, 6, 10, 22, 0);
        manager = startManager();
        backup::tasks::EventLogMaintenance::schedule();
        trace.attach();
    }

    // The live calendar arming of the plan's task (the purges' when planGUID is empty).
    std::optional<FakeSchedulingClock::Scheduled> armed(const std::string& planGUID) {
        std::optional<FakeSchedulingClock::Scheduled> found;
        // Elapsed-time tasks have no arming and are skipped. If several armings match, the last
        // one scheduled wins.
        for (const auto& entry : clock->live()) {
            if (!entry.arming)
                continue;
            const auto* task = dynamic_cast<const BackupTask*>(entry.task.get());
            if (planGUID.empty() ? task == nullptr : task && task->planGUID() == planGUID)
                found = entry;
        }
        return found;
    }

    // Plays the timer: runs the live armings due by its reading of the time.
    void runDue(const Poco::Timestamp& timerNow) {
        // One run may arm the next, so the list is read afresh each turn and the earliest due
        // entry is taken, keeping the runs in time order. An arming that stays due would loop
        // forever; after 20 turns the test fails instead.
        for (int guard = 0; guard < 20; ++guard) {
            std::optional<FakeSchedulingClock::Scheduled> due;
            for (const auto& entry : clock->live())
                if (entry.arming && entry.time <= timerNow && (!due || entry.time < due->time))
                    due = entry;
            if (!due)
                return;
            Poco::AutoPtr<CalendarArming> arming = due->arming;
            arming->run();
        }
        ADD_FAILURE() << "the armings keep coming due";
    }

    // The timer runs the arming while the wall clock reads `wallNow`.
    void runArmingAt(const std::string& planGUID, const Poco::Timestamp& wallNow) {
        // The time given may lie before the due time on purpose: the arming compares the two
        // itself, and an early run must arm again without starting the plan.
        const auto entry = armed(planGUID);
        ASSERT_TRUE(entry);
        clock->setNow(wallNow);
        Poco::AutoPtr<CalendarArming> arming = entry->arming;
        arming->run();
    }

    // Counts what was asked of the job control; starts it refuses or that throw are recorded as
    // well.
    std::size_t startsOf(const std::string& planGUID) {
        std::size_t count = 0;
        for (const auto& start : jobs->starts())
            count += start.second == planGUID;
        return count;
    }

    // Purges do not pass through the job control, so their trace lines are counted instead.
    std::size_t purges() { return trace.countStartingWith("Launching event log maintenance task"); }

    // The plans are added by these initializers, which run before the constructor body that gives
    // them schedules.
    const std::string night = catalog.addPlan("night");
    const std::string hourly = catalog.addPlan("hourly");
    boost::shared_ptr<ScheduleManager> manager;
};

// At 03:55 nothing starts and the same 04:00 is armed again, not the next day's; only the run at
// 04:00 moves the plan on to 12 June.
TEST_F(WallClockChanges, ARunBeforeTheDueTimeOnTheWallClockIsArmedAgainForIt) {
    ASSERT_EQ(local(2026, 6, 11, 4, 0), armed(night)->time);
    runArmingAt(night, local(2026, 6, 11, 3, 55)); // the clock was set back 5 minutes
    EXPECT_EQ(0u, startsOf(night));
    ASSERT_TRUE(armed(night));
    EXPECT_EQ(local(2026, 6, 11, 4, 0), armed(night)->time);
    runArmingAt(night, local(2026, 6, 11, 4, 0));
    EXPECT_EQ(1u, startsOf(night));
    EXPECT_EQ(local(2026, 6, 12, 4, 0), armed(night)->time);
}

// Setting the clock from 04:30 back to 03:30 makes 04:00 on 11 June come round twice. The plan
// stays armed for the 12th, so the second 04:00 passes without a start.
TEST_F(WallClockChanges, ASetBackAfterTheRunStartsThePlanNoSecondTime) {
    runArmingAt(night, local(2026, 6, 11, 4, 0));
    ASSERT_EQ(1u, startsOf(night));
    clock->setNow(local(2026, 6, 11, 4, 30));
    clock->stepWallClock(local(2026, 6, 11, 3, 30));
    EXPECT_EQ(local(2026, 6, 12, 4, 0), armed(night)->time);
    // A timer still counting the day from before the step fires an hour early.
    runArmingAt(night, local(2026, 6, 12, 3, 0));
    EXPECT_EQ(1u, startsOf(night));
    runArmingAt(night, local(2026, 6, 12, 4, 0));
    EXPECT_EQ(2u, startsOf(night));
}

// The sleep from 23:00 to 07:20 skips the eight hourly slots from 00:00 to 07:00. They are made up
// by a single start, which brings the count to two, and the next one is 08:00 on the grid, not
// 08:20.
TEST_F(WallClockChanges, AfterASleepEachRunsOnceThenKeepsItsGrid) {
    runArmingAt(hourly, local(2026, 6, 10, 23, 0));
    ASSERT_EQ(1u, startsOf(hourly));
    clock->sleepUntil(local(2026, 6, 11, 7, 20));
    runDue(clock->now());
    EXPECT_EQ(1u, startsOf(night));
    EXPECT_EQ(2u, startsOf(hourly));
    EXPECT_EQ(1u, purges());
    EXPECT_EQ(local(2026, 6, 12, 4, 0), armed(night)->time);
    EXPECT_EQ(local(2026, 6, 11, 8, 0), armed(hourly)->time);
    EXPECT_EQ(local(2026, 6, 12, 4, 0), armed("")->time);
}

TEST_F(WallClockChanges, AStepForwardPastTheDueTimeStartsOnceAtOnce) {
    clock->setNow(local(2026, 6, 11, 2, 0));
    runDue(clock->now()); // the 60-minute grid up to now
    // Taken after the catch-up to 02:00, so that the later check measures only what the step
    // itself causes.
    const std::size_t hourlyBefore = startsOf(hourly);
    // The step jumps over 04:00 for the nightly plan and over 03:00 and 04:00 for the hourly one.
    // Each starts once, and since 05:00 is used up by that run, the hourly plan goes on at 06:00.
    clock->stepWallClock(local(2026, 6, 11, 5, 0));
    runDue(clock->now());
    EXPECT_EQ(1u, startsOf(night));
    EXPECT_EQ(hourlyBefore + 1, startsOf(hourly));
    EXPECT_EQ(local(2026, 6, 12, 4, 0), armed(night)->time);
    EXPECT_EQ(local(2026, 6, 11, 6, 0), armed(hourly)->time);
}

TEST_F(WallClockChanges, ElapsedTimeTasksAreUntouchedByStepsAndSleeps) {
    backup::tasks::TaskSchedulerBackup::scheduleTask();
    backup::tasks::BackupDatabases::schedule();
    const auto elapsedOnes = [this] {
        // Pairs of address and time show both a task that was replaced and one whose time was
        // moved; the addresses are compared, never followed.
        std::vector<std::pair<const Poco::Util::TimerTask*, Poco::Timestamp>> found;
        for (const auto& entry : clock->live())
            if (!entry.arming)
                found.emplace_back(entry.task.get(), entry.time);
        return found;
    };
    const auto before = elapsedOnes();
    ASSERT_EQ(3u, before.size()); // with the purges' first, elapsed-time run
    // The clock goes back two hours and then far ahead, since a wrong shift might show in one
    // direction only.
    clock->stepWallClock(local(2026, 6, 10, 20, 0));
    clock->sleepUntil(local(2026, 6, 11, 9, 0));
    EXPECT_EQ(before, elapsedOnes());
}

// The re-arming must not depend on how the start went: here two starts are refused and one throws,
// and the exception may not escape the task's run.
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
    // One arming from the manager's start plus one after each of the two daily runs makes three.
    EXPECT_EQ(3u, scheduledFor(daily).size());         // armed again after each run
    EXPECT_EQ(3u, jobs->starts().size());
}

TEST_F(ScheduleManagerTest, WithoutTheFileProcessorTheStartFailsAndTheTaskIsRearmed) {
    // Replaces the fixture's fake with no job control at all, so the failure comes before any
    // start could be recorded.
    installBackupJobControl(nullptr);
    const std::string daily = catalog.addPlan("daily");
    catalog.setSchedule(daily, ScheduleEntry::kTimeOfDay, {600});
    auto manager = startManager();
    trace.attach();
    runLast(daily);
    EXPECT_TRUE(trace.contains("The subsystem has not been registered"));
    EXPECT_EQ(2u, scheduledFor(daily).size());
}

// Writing a schedule to the catalog changes nothing on the timer; the manager reads it again only
// when a notification arrives, so each change here is followed by one.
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
    // The 30-minute task is cancelled as the 15-minute one takes its place; with both live the
    // plan would run on two grids.
    ASSERT_EQ(1u, scheduledFor(plan, true).size());
    EXPECT_EQ(15 * 60000L, scheduledFor(plan, true)[0].period);

    // Only the signal is sent here and the plan's row is still in the catalog, so it is the signal
    // alone that cancels the task.
    getBackupNotificationCenter()->backupPlanDeleted(catalog.identity, plan);
    EXPECT_TRUE(scheduledFor(plan, true).empty());
    EXPECT_TRUE(manager->tasksOf(catalog.identity).empty());

    // A created notification for a plan that is gone schedules nothing.
    catalog.deletePlan(plan);
    getBackupNotificationCenter()->backupPlanCreated(catalog.identity, plan);
    EXPECT_TRUE(scheduledFor(plan, true).empty());
}

// The second notification must cancel the first task before taking its place. Otherwise the
// manager would lose sight of a live task, and the deletion could no longer reach it.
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

// After the removal the identity is unknown, so a notification naming just the first plan makes
// the manager load the whole catalog, and the second plan is armed again too.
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
    // The change arrives while the old task is inside its own run, so two arming attempts meet:
    // one for the changed plan and one after the run. Only one may stay live.
    jobs->onStart = [&] { emitModified(plan); };
    runLast(plan);
    // The callback refers to locals of this test, while the job control belongs to the fixture and
    // outlives them.
    jobs->onStart = nullptr;

    const auto live = scheduledFor(plan, true);
    ASSERT_EQ(1u, live.size());
    // The live task must be the one in the manager's map, or a later change or deletion would
    // cancel the wrong one.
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

// A task that could not be put on the timer is not kept in the map either, so the map never
// promises a run that will not come.
TEST_F(ScheduleManagerTest, NoTimerNoTask) {
    const std::string plan = catalog.addPlan("late");
    catalog.setSchedule(plan, ScheduleEntry::kInterval, {60});
    clock->setTimerPresent(false);
    auto manager = startManager();
    EXPECT_TRUE(manager->tasksOf(catalog.identity).empty());
}

// Three threads replace, create and re-arm tasks while this one runs the plan's task, so an old
// task's re-arm can meet its replacement at any point.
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
        // This is a copy of the manager's map, so the task stays alive while it runs even if
        // another thread replaces it meanwhile. The plan is looked up first because it may be
        // absent at that moment.
        auto held = manager->tasksOf(catalog.identity);
        if (held.count(plan))
            held[plan]->run();
    }
    for (auto& thread : threads)
        thread.join();
    // Distinct tasks are counted, not timer entries: what matters is that no replaced task is
    // still live beside the current one.
    std::set<const Poco::Util::TimerTask*> live;
    for (const auto& entry : scheduledFor(plan, true))
        live.insert(entry.task.get());
    EXPECT_EQ(1u, live.size());
    EXPECT_EQ(1u, scheduledFor(other, true).size());
}

} // namespace
} // namespace zarv::test
