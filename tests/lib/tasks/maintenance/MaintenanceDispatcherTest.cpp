/*
 * Drives the dispatcher that decides, template by template and identity by identity, which
 * maintenance tasks are due and puts them in the shared TaskQueue. Most tests set a fake clock,
 * call run directly and read the decision from the trace; a counting creator supplies harmless
 * tasks and remembers them. A decision depends on the template's window and period, the first-run
 * delay, the stored run record and whether the earlier task is still in the queue. Templates,
 * active records, identities and the queue are shared by the process, so the fixture clears the
 * scheduler around each test and waits for queued tasks to leave.
 */
#include "../BrokenCatalog.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "SchedulerTemplates.h"
#include "TraceCapture.h"

#include "tasks/TaskQueue.h"
#include "tasks/TaskSchedulerBackup.h"
#include "tasks/TaskSchedulerBackupUtils.h"
#include "tasks/TaskSchedulerQueue.h"
#include "utils/RegistrySettings.h"
#include "utils/SharedTimer.h"

#include <Poco/Event.h>
#include <Poco/LocalDateTime.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <list>
#include <map>

namespace zarv::test {
namespace {

using backup::tasks::TaskSchedulerBackupTimerTask;
using backup::tasks::TaskSchedulerBackupUtils;
using backup::tasks::TaskSchedulerQueue;

// Fixes the local zone for the process so that results do not depend on the machine. The June
// dates used here fall in summer time, two hours ahead of UTC.
const ProcessTimeZone kZone("CET-1CEST,M3.5.0,M10.5.0/3");

// Run records are kept in UTC while the tests think in local time: 9:32 on 10 June becomes 07:32
// UTC.
Poco::DateTime utcOf(int day, int hour, int minute, int second = 0) {
    return Poco::LocalDateTime(2026, 6, day, hour, minute, second).utc();
}

// A task that does nothing, or waits for its gate.
class GatedTask : public Task {
public:
    GatedTask(const std::string& name, const VRIdentifier& identity, Poco::Event* gate)
        : Task(name, ReplicationCountUpdate), identity(identity), gate(gate) {}
    void execute() override {
        if (gate)
            gate->wait();
    }
    // Looks at the identity and not at the name, so tasks of two different templates also conflict
    // when they are for the same identity.
    bool conflictsWith(Ptr other) override {
        auto* that = dynamic_cast<GatedTask*>(other.get());
        return that && that->identity == identity;
    }
    const VRIdentifier identity;
    // Not owned: the event must outlive the task, so a test that sets a gate has to open it and
    // wait for the task before the event goes out of scope.
    Poco::Event* gate;
};

// Counts the tasks it builds per identity and keeps the last one.
class CountingCreator : public backup::tasks::TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override {
        // The gate is read when the task is built. Setting it later affects the tasks built after
        // that and not this one.
        auto task = boost::make_shared<GatedTask>(getName() + "-" + identity.vaultringID.toString(), identity,
                                                  gate.load());
        std::lock_guard<std::mutex> lock(mutex);
        ++created[identity];
        last[identity] = task;
        return task;
    }
    // Guards the two maps, which are filled on the thread that runs the check. Tests that call run
    // themselves may read them without the lock once it has returned.
    std::mutex mutex;
    std::map<VRIdentifier, int> created;
    std::map<VRIdentifier, boost::shared_ptr<GatedTask>> last;
    std::atomic<Poco::Event*> gate{nullptr};
};

class MaintenanceDispatcher : public ::testing::Test {
protected:
    MaintenanceDispatcher() {
        clearScheduler();
        // Templates added after this have their first-run delay counted from 9:30, so a delay of 2
        // makes 9:32 the earliest time.
        clock->setLocalNow(2026, 6, 10, 9, 30, 0);
    }
    ~MaintenanceDispatcher() override { clearScheduler(); }

    // Each case starts without the templates and pools of the cases before it.
    static void clearScheduler() {
        removeEverySchedulerTemplate();
        forgetActiveRecords();
        forgetEveryIdentity();
    }

    // What a restart of the agent loses.
    static void forgetActiveRecords() {
        // Takes the front record until the list is empty and does not iterate, because each
        // removal changes the list.
        TaskSchedulerQueue& queue = TaskSchedulerQueue::instance();
        while (!queue.getActiveList()->empty())
            queue.removeActiveTaskScheduleItem(queue.getActiveList()->front()->item->taskName);
    }

    // Registers the template under the name plus "task", and registry overrides go by that longer
    // name: "vpmaint" is overridden through "vpmainttask-frequency". Frequency, delay, start and
    // window are all in minutes, the start counted from local midnight.
    boost::shared_ptr<CountingCreator> addTemplate(const std::string& name, int frequency, int firstrundelay,
                                                   int starttod, int runwindow, bool runnow = false) {
        auto creator = boost::make_shared<CountingCreator>(name);
        EXPECT_TRUE(TaskSchedulerQueue::instance().addTemplateTaskScheduleItem(
            boost::make_shared<TaskSchedulerTemplateQueueItem>(name + "task", name, frequency, firstrundelay, starttod,
                                                               runwindow, runnow, 0, 0),
            creator));
        return creator;
    }

    // One check at that local time of June 2026.
    void check(int day, int hour, int minute, int second = 0) {
        clock->setLocalNow(2026, 6, day, hour, minute, second);
        // Attaching anew leaves out the lines of earlier checks. Without it, queuedFor would find
        // the line of a previous run and report it again.
        trace.attach();
        // Runs on the calling thread, so all decisions of the check have been made and logged when
        // this returns.
        dispatcher->run();
    }

    // Whether the last check queued the identity's task; lets it finish unless gated.
    bool queuedFor(const IdentityCatalog& catalog, CountingCreator& creator) {
        const std::string pool = catalog.identity.vaultringID.toString();
        // Exactly one such line is required, so a task queued twice in one check counts as a
        // failure too.
        const bool queued = trace.count("*** Task Scheduler - queueing task name:[" + creator.getName() + "-" + pool +
                                        "] for vrid:[" + pool + "], user:[" + catalog.identity.userID.toString() +
                                        "]") == 1;
        // A task left in the queue would make the next check skip the identity as still running. A
        // gated one is left alone, as waiting for it would run into the time limit.
        if (queued && !creator.gate.load())
            finish(creator.last[catalog.identity]);
        return queued;
    }

    // Waits until the queue has let go of the task, not only until its work is done.
    static void finish(const boost::shared_ptr<GatedTask>& task) {
        EXPECT_TRUE(task->waitForDone(10000));
        // The steady clock is not touched by the fake scheduling clock, so this limit is ten real
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TaskQueue::instance().isQueuedOrRunning(task) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(TaskQueue::instance().isQueuedOrRunning(task));
    }

    bool checkAt(const IdentityCatalog& catalog, CountingCreator& creator, int day, int hour, int minute,
                 int second = 0) {
        check(day, hour, minute, second);
        return queuedFor(catalog, creator);
    }

    // The run record is named by pool and user, while the task's name has the pool only. Two users
    // of one pool therefore have separate records.
    static std::string recordName(const CountingCreator& creator, const IdentityCatalog& catalog) {
        return creator.getName() + "-" + catalog.identity.vaultringID.toString() + "-" +
               catalog.identity.userID.toString();
    }

    // Declared before the dispatcher, so the fake clock is installed by the time the dispatcher is
    // built, and it stays until the dispatcher is gone.
    InstalledFakeClock clock;
    TraceCapture trace;
    // The AutoPtr takes over the reference that comes with new, so the dispatcher is released with
    // the fixture.
    Poco::AutoPtr<TaskSchedulerBackupTimerTask> dispatcher{new TaskSchedulerBackupTimerTask};
};

// Runs one check on a thread of its own: a check that never returns would
// hang the timer thread, so it ends the test program instead of the run.
void runWithin(const std::function<void()>& check, std::chrono::seconds deadline) {
    std::packaged_task<void()> work(check);
    std::future<void> done = work.get_future();
    // Detached so that a stuck check can be given up: a joinable thread could not be destroyed,
    // and joining it would hang just the same.
    std::thread(std::move(work)).detach();
    if (done.wait_for(deadline) != std::future_status::ready) {
        std::cerr << "a dispatcher check did not return within its deadline" << std::endl;
        // Ends the process without running destructors or exit handlers, which could wait for the
        // stuck thread or pull state from under it.
        std::_Exit(1);
    }
    // Passes on an exception thrown by the check, which would otherwise be lost with the thread.
    done.get();
}

// Registry overrides of one template, removed again with the case.
class TemplateOverrides {
public:
    void set(const std::string& key, const std::string& text) {
        // When the write fails, the ASSERT returns before the key is noted, so the destructor
        // deletes only values that were really set.
        ASSERT_TRUE(setUserRegistryString(key, text));
        keys.push_back(key);
    }
    ~TemplateOverrides() {
        for (const std::string& key : keys)
            deleteUserRegistryValue("", key);
    }

private:
    std::vector<std::string> keys;
};

// The template is set to run at once, so a single identity would be enough to have a task built.
TEST_F(MaintenanceDispatcher, WithoutIdentitiesNoTaskIsBuilt) {
    const auto creator = addTemplate("Replicate", 60, 0, 0, 0, true);
    clock->setLocalNow(2026, 6, 10, 12, 0);
    dispatcher->run();
    EXPECT_TRUE(creator->created.empty());
}

// The last run was the evening before, so the 9:00 period is open, but the delay from 9:30 holds
// the task back until 9:32. That run then fills the period, and the next starts at 10:00, counted
// in hours from midnight.
TEST_F(MaintenanceDispatcher, TheWorkedExampleCheckByCheck) {
    const auto creator = addTemplate("Replicate", 60, 2, 0, 0);
    IdentityCatalog catalog;
    const std::string record = recordName(*creator, catalog);
    catalog.writeRunRecord(record, utcOf(9, 17, 5));

    std::vector<std::string> queuedAt;
    // Minute 60 stands for 10:00: 9 + 60 / 60 gives the hour 10, and 60 % 60 gives the minute 0.
    for (int minute = 30; minute <= 60; ++minute) {
        const int hour = 9 + minute / 60;
        if (checkAt(catalog, *creator, 10, hour, minute % 60, 1))
            queuedAt.push_back(std::to_string(hour) + ":" + std::to_string(minute % 60));
        // The record already holds the time of the check that queued the task, which is what keeps
        // the checks from 9:33 to 9:59 quiet.
        if (minute == 32) {
            EXPECT_EQ(utcOf(10, 9, 32, 1), catalog.runRecord(record));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"9:32", "10:0"}), queuedAt);
    EXPECT_EQ(utcOf(10, 10, 0, 1), catalog.runRecord(record));
    EXPECT_EQ(31, creator->created[catalog.identity]); // one task object per check, due or not
}

TEST_F(MaintenanceDispatcher, ATaskStillRunningIsNotQueuedAgain) {
    const auto creator = addTemplate("Replicate", 60, 2, 0, 0);
    IdentityCatalog catalog;
    Poco::Event gate;
    // Set before the check, because the creator hands the gate to the task while building it.
    creator->gate = &gate;
    EXPECT_TRUE(checkAt(catalog, *creator, 10, 9, 32, 1));
    // Kept here because the next check builds another task and puts it in the creator's map,
    // though that one is not queued.
    const auto running = creator->last[catalog.identity];
    // At 10:00:01 a new period has begun and the task would be due; only the one still running
    // prevents it. The run record must then stay at 9:32:01, or the period would count as served.
    EXPECT_FALSE(checkAt(catalog, *creator, 10, 10, 0, 1));
    EXPECT_TRUE(trace.hasLine("TaskSchedulerBackupUtils:scheduleTaskForAVaultring: already queued/running. "
                              "taskName:[Replicate], vrid:[" + catalog.identity.vaultringID.toString() + "], user:[" +
                              catalog.identity.userID.toString() + "]"));
    EXPECT_EQ(utcOf(10, 9, 32, 1), catalog.runRecord(recordName(*creator, catalog)));
    // The gate is a local variable, so the task must be released and finished before the test
    // returns.
    gate.set();
    finish(running);
}

TEST_F(MaintenanceDispatcher, WindowsAndPeriods) {
    IdentityCatalog catalog;
    struct Case {
        const char* name;
        int frequency, starttod, runwindow;
        int hour, minute, second;
        bool due;
    };
    // Starts are minutes after midnight: 200 is 03:20 and 600 is 10:00, so a window of 120 ends at
    // 12:00 and 12:01 is too late. A window of 0 runs to the end of the day, except for the last
    // minute as the 23:59:30 case shows.
    const Case cases[] = {
        {"before a window starting at 03:20", 1440, 200, 0, 0, 30, 0, false},
        {"after 03:20", 1440, 200, 0, 3, 21, 0, true},
        {"23:59:30 outside the whole-day window", 0, 0, 0, 23, 59, 30, false},
        {"23:58:30 inside it", 0, 0, 0, 23, 58, 30, true},
        {"after a two-hour window", 0, 600, 120, 12, 1, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back to midnight so that the first-run time of the new template lies before the time
        // being checked and cannot decide the case.
        clock->setLocalNow(2026, 6, 10, 0, 0);
        // A new name for each case gives it a run record of its own. Templates of earlier cases
        // stay registered, but queuedFor looks only for this creator's line.
        const auto creator = addTemplate("Case" + std::to_string(n++), c.frequency, 0, c.starttod, c.runwindow);
        EXPECT_EQ(c.due, checkAt(catalog, *creator, 10, c.hour, c.minute, c.second));
    }
}

// With frequency 0 the whole window is one period. The run at 8:00 covers the rest of the 10th,
// and a new window opens after midnight.
TEST_F(MaintenanceDispatcher, FrequencyZeroRunsOnceADay) {
    IdentityCatalog catalog;
    clock->setLocalNow(2026, 6, 10, 0, 0);
    const auto creator = addTemplate("Daily", 0, 0, 0, 0);
    EXPECT_TRUE(checkAt(catalog, *creator, 10, 8, 0));
    EXPECT_FALSE(checkAt(catalog, *creator, 10, 12, 0));
    EXPECT_FALSE(checkAt(catalog, *creator, 10, 23, 58));
    EXPECT_TRUE(checkAt(catalog, *creator, 11, 0, 1));
}

// At 10:30 the hourly period is 10:00 to 11:00. A record of 10:45 is ahead of the clock but inside
// the period, so it counts as a run. One of 11:30 lies beyond the period and does not block the
// check at 10:31.
TEST_F(MaintenanceDispatcher, ARunRecordInTheFutureHoldsBackOnlyInsideThePeriod) {
    IdentityCatalog catalog;
    const auto creator = addTemplate("Hourly", 60, 0, 0, 0);
    const std::string record = recordName(*creator, catalog);
    catalog.writeRunRecord(record, utcOf(10, 10, 45));
    EXPECT_FALSE(checkAt(catalog, *creator, 10, 10, 30));
    catalog.writeRunRecord(record, utcOf(10, 11, 30));
    EXPECT_TRUE(checkAt(catalog, *creator, 10, 10, 31));
}

// The scheduler starts with no active records, so nothing but the stored records tells the two
// identities apart. The 9:05 run lies in the current period and the 8:05 run in the one before, so
// once the delay has passed at 9:32 only the second is due.
TEST_F(MaintenanceDispatcher, AfterARestartTheRunRecordDecides) {
    IdentityCatalog ran;
    IdentityCatalog notYet;
    const auto creator = addTemplate("Hourly", 60, 2, 0, 0);
    ran.writeRunRecord(recordName(*creator, ran), utcOf(10, 9, 5));
    notYet.writeRunRecord(recordName(*creator, notYet), utcOf(10, 8, 5));
    check(10, 9, 31);
    EXPECT_FALSE(queuedFor(ran, *creator));
    EXPECT_FALSE(queuedFor(notYet, *creator)); // first-run delay
    check(10, 9, 32, 1);
    EXPECT_FALSE(queuedFor(ran, *creator));
    EXPECT_TRUE(queuedFor(notYet, *creator));
}

TEST_F(MaintenanceDispatcher, RunAtOnceIsDueAtTheFirstCheckForEachIdentityThenDaily) {
    IdentityCatalog first;
    IdentityCatalog second;
    const auto creator = addTemplate("Alert", 0, 2, 0, 0, true);
    clock->setLocalNow(2026, 6, 10, 9, 30, 1);
    trace.attach();
    dispatcher->run();
    EXPECT_EQ(2u, trace.countStartingWith("*** Task Scheduler - queueing task name:[Alert-"));
    // One pause for each of the two tasks queued at once. The count is still 2 at the end, so the
    // ordinary run on the 11th adds none.
    EXPECT_EQ((std::vector<long>{1500, 1500}), clock->pauses());
    for (auto& entry : creator->last)
        finish(entry.second);

    // Running at once replaces the two-minute delay and does not add to it: no second run follows
    // at 9:32 or later that day.
    EXPECT_FALSE(checkAt(first, *creator, 10, 9, 31, 1));
    EXPECT_FALSE(checkAt(first, *creator, 10, 20, 0));
    EXPECT_TRUE(checkAt(first, *creator, 11, 9, 0));
    EXPECT_EQ(2u, clock->pauses().size());
}

TEST_F(MaintenanceDispatcher, AnIdentityAddedBetweenChecksIsHandledAtTheNextCheck) {
    const auto creator = addTemplate("Alert", 0, 2, 0, 0, true);
    IdentityCatalog first;
    EXPECT_TRUE(checkAt(first, *creator, 10, 9, 30, 1));
    IdentityCatalog added;
    EXPECT_TRUE(checkAt(added, *creator, 10, 9, 31, 1));
    // One task object means one check: the identity was picked up at 9:31 without a restart and
    // without being visited before.
    EXPECT_EQ(1, creator->created[added.identity]);
}

TEST_F(MaintenanceDispatcher, NegativePeriodsAreRefusedAndNoValueHangsTheCheck) {
    struct Case {
        const char* key;
        const char* text;
        bool refused;
        int frequency, runwindow;    // the template's values after the overrides
        std::vector<bool> queuedAt;  // 10:00, 12:00, 23:00 on the 10th, 00:30 on the 11th
    };
    // A refused value leaves the template's own 0 in place, so the first three cases behave as
    // once a day. The largest int is accepted as it stands; the period is far longer than a day,
    // yet each day's window starts a new one, so the task is due again at 00:30.
    const Case cases[] = {
        {"vpmainttask-frequency", "-60", true, 0, 0, {true, false, false, true}},
        {"vpmainttask-frequency", "-1", true, 0, 0, {true, false, false, true}},
        {"vpmainttask-runwindow", "-5", true, 0, 0, {true, false, false, true}},
        {"vpmainttask-frequency", "0", false, 0, 0, {true, false, false, true}},
        {"vpmainttask-frequency", "2147483647", false, 2147483647, 0, {true, false, false, true}},
    };
    const int at[][3] = {{10, 10, 0}, {10, 12, 0}, {10, 23, 0}, {11, 0, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        // Comes before the catalog is made, since clearing also forgets the identities registered
        // so far.
        clearScheduler();
        IdentityCatalog catalog;
        // Destroyed at the end of each round, so one case's override does not reach the next.
        TemplateOverrides overrides;
        overrides.set(c.key, c.text);
        // Attached before the template is added, because the overrides are read, and a bad one is
        // logged, at registration.
        trace.attach();
        clock->setLocalNow(2026, 6, 10, 9, 30);
        const auto creator = addTemplate("vpmaint", 0, 0, 0, 0);
        EXPECT_EQ(c.refused, trace.hasLine(std::string("TaskSchedulerConfiguration::getValue(int): Exception! "
                                                       "configKey:[") + c.key + "], strValue:[" + c.text + "]"));
        const auto registered = TaskSchedulerQueue::instance().getTemplateList()->front()->item;
        EXPECT_EQ(c.frequency, registered->frequency);
        EXPECT_EQ(c.runwindow, registered->runwindow);
        for (std::size_t n = 0; n < c.queuedAt.size(); ++n) {
            bool queued = false;
            // The lambda may hold references to locals because runWithin returns only once the
            // check is done; otherwise it ends the process.
            runWithin([&] { queued = checkAt(catalog, *creator, at[n][0], at[n][1], at[n][2]); },
                      std::chrono::seconds(5));
            EXPECT_EQ(c.queuedAt[n], queued) << "check " << n;
        }
    }
}

TEST_F(MaintenanceDispatcher, ABrokenCatalogConcernsOnlyItsIdentity) {
    for (const CatalogBreak how : {CatalogBreak::FileRemoved, CatalogBreak::RandomBytes}) {
        for (std::size_t position = 0; position < 3; ++position) {
            SCOPED_TRACE(std::string(describe(how)) + ", position " + std::to_string(position));
            clearScheduler();
            clock->setLocalNow(2026, 6, 10, 9, 30);
            std::vector<std::unique_ptr<IdentityCatalog>> catalogs;
            for (int n = 0; n < 3; ++n)
                catalogs.push_back(std::make_unique<IdentityCatalog>());
            // Positions count in the registered order, which need not be the order of creation.
            // Breaking the first, middle and last in turn shows that identities before and after
            // the broken one are still served.
            const std::vector<VRIdentifier> order = registeredIdentities();
            ASSERT_EQ(3u, order.size());
            const BrokenCatalog broken(order[position], how);
            // One template that runs at once and one ordinary daily one, so that both ways to
            // become due meet the broken catalog.
            const auto alert = addTemplate("StorageNodeAlert", 0, 2, 0, 0, true);
            const auto deleted = addTemplate("DeletedNodeDetection", 1440, 0, 0, 0);

            check(10, 9, 30, 1);
            for (const auto& catalog : catalogs) {
                if (catalog->identity == order[position])
                    continue;
                EXPECT_TRUE(queuedFor(*catalog, *alert));
                EXPECT_TRUE(queuedFor(*catalog, *deleted));
            }
            // A task may have been built for the broken identity even so. It is waited for, so
            // that it does not linger in the queue during the next round.
            for (const auto* creator : {alert.get(), deleted.get()}) {
                for (const auto& entry : creator->last)
                    if (entry.first == order[position])
                        finish(entry.second);
            }
            if (how == CatalogBreak::FileRemoved) {
                EXPECT_TRUE(trace.hasLine("TaskSchedulerDBase::getRecord: backup database connection failed!"));
            }
            EXPECT_GE(2u, trace.countStartingWith("TaskSchedulerBackupUtils:scheduleTaskForEachVaultring: vrid:[" +
                                                  order[position].vaultringID.toString()))
                << "at most one failure line per template";
        }
    }
}

// The timer is gone for good after shutdownTimer: this runs in a child.
TEST(MaintenanceDispatcherOnTheSharedTimer, ANegativeFrequencyLetsTheTimerStop) {
    // This style starts the test program afresh for the child and does not merely fork it, so the
    // child does not depend on threads the parent already has.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports by exit code: 0 when the timer stopped, 1 when it had not stopped after
    // ten seconds, 2 when no check began within 1000 waits of 10 ms.
    EXPECT_EXIT(
        {
            IdentityCatalog catalog;
            ASSERT_TRUE(setUserRegistryString("vpmainttask-frequency", "-60"));
            auto creator = boost::make_shared<CountingCreator>("vpmaint");
            TaskSchedulerQueue::instance().addTemplateTaskScheduleItem(
                boost::make_shared<TaskSchedulerTemplateQueueItem>("vpmainttask", "vpmaint", 0, 0, 0, 0, false, 0, 0),
                creator);
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // past the first-run time
            backup::tasks::TaskSchedulerBackup::scheduleTask();
            const auto checkStarted = [&] {
                // The timer thread fills this map while the loop below polls it, so the lock is
                // needed here.
                std::lock_guard<std::mutex> lock(creator->mutex);
                return !creator->created.empty();
            };
            for (int i = 0; i < 1000 && !checkStarted(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!checkStarted())
                std::_Exit(2);
            std::packaged_task<void()> stop(shutdownTimer);
            std::future<void> stopped = stop.get_future();
            std::thread(std::move(stop)).detach();
            // Held by a negative frequency, the stop would never return: the bound
            // is a loaded machine's.
            std::_Exit(stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MaintenanceDispatcherPeriods, RanInCurrentPeriod) {
    InstalledFakeClock clock;
    TaskSchedulerBackupUtils utils(nullptr);
    // Window starts are local times while the last runs are passed in UTC, so the method has to
    // bring both to one scale.
    const Poco::LocalDateTime windowStart(2026, 6, 10, 3, 20);
    struct Case {
        const char* name;
        int frequency;
        int nowHour, nowMinute;
        Poco::DateTime lastRun;
        bool ran;
    };
    // Hourly periods from 03:20 put 10:00 into 9:20 to 10:20: 9:30 is inside, 9:19 is not, and
    // 10:20 itself still counts. Before the start the grid runs backwards, so 2:50 falls into 2:20
    // to 3:20. With the longest period there is one stretch on each side of 03:20: 4:00 counts for
    // a check at 10:00, but 3:30 does not for one at 2:50.
    const Case cases[] = {
        {"hourly grid from 03:20, ran in this period", 60, 10, 0, utcOf(10, 9, 30), true},
        {"ran in the period before", 60, 10, 0, utcOf(10, 9, 19), false},
        {"the period's end belongs to it", 60, 10, 0, utcOf(10, 10, 20), true},
        {"whole window, ran today", 0, 10, 0, utcOf(10, 4, 0), true},
        {"whole window, ran before it started", 0, 10, 0, utcOf(10, 3, 0), false},
        {"now before the window start", 60, 2, 50, utcOf(10, 2, 30), true},
        {"now before the window start, earlier period", 60, 2, 50, utcOf(10, 2, 10), false},
        {"the longest period, now after the start", 2147483647, 10, 0, utcOf(10, 4, 0), true},
        {"the longest period, ran before the start", 2147483647, 10, 0, utcOf(10, 3, 0), false},
        {"the longest period, now before the start", 2147483647, 2, 50, utcOf(10, 2, 30), true},
        {"the longest period before the start, ran after now", 2147483647, 2, 50, utcOf(10, 3, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->setLocalNow(2026, 6, 10, c.nowHour, c.nowMinute);
        EXPECT_EQ(c.ran, utils.ranInCurrentPeriod(windowStart, c.frequency, 1439, c.lastRun));
    }
}

} // namespace
} // namespace zarv::test
