/*
 * Keeps a map from identity to that identity's timer tasks by plan GUID, and keeps it in step with
 * the database. The start fills it by walking the identities and then connects the slots, through
 * which plan changes and removed vaultrings edit it. An interval task repeats on the timer by
 * itself, while a time-of-day task goes on the timer for one run and calls back afterwards to be
 * put on for the next. Methods that lock do so with a recursive mutex because they call one
 * another, and the private helpers count on the caller's lock once the slots are connected.
 */
#include "tasks/ScheduleManager.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "tasks/IdentityWalk.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"
#include "utils/SchedulingClock.h"

#include <Poco/Data/Session.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <list>

namespace zarv::scheduler {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using backup::tasks::backupSessionIfAny;

// Gives text such as "Monday, 5 Jan 26 07:05:00 GMT" for a time in UTC.
const char* const kLogTimeFormat = "%W, %e %b %y %H:%M:%S %Z";

std::string utcText(const Poco::LocalDateTime& time) {
    return Poco::DateTimeFormatter::format(time.utc(), kLogTimeFormat);
}

} // namespace

ScheduleManager::ScheduleManager() = default;

ScheduleManager::~ScheduleManager() = default;

void ScheduleManager::start() {
    Lock lock(mutex_);
    started_ = true;
    // When the walk is cut short the slots stay unconnected, so later plan changes do not reach
    // this manager.
    if (!backup::tasks::forEachIdentityUntilCancelled(nullptr, "ScheduleManager::start",
                                                      [this](const VRIdentifier& identity) { scheduleNewIdentity(identity); }))
        return;
    connectSlots();
}

void ScheduleManager::stop() {}

void ScheduleManager::connectSlots() {
    const auto center = getBackupNotificationCenter();
    if (!center)
        return;
    using backup::NotificationCenter;
    // The slots capture a bare this, and tracking keeps the manager alive while one of them runs.
    // shared_from_this needs an owning shared pointer, so this cannot be called from the
    // constructor.
    const boost::shared_ptr<ScheduleManager> self = shared_from_this();
    using PlanSlot = NotificationCenter::Signal<void(const VRIdentifier&, const data::BackupPlan&)>::slot_type;
    using GuidSlot = NotificationCenter::Signal<void(const VRIdentifier&, const std::string&)>::slot_type;
    using IdentitySlot = NotificationCenter::Signal<void(const VRIdentifier&)>::slot_type;
    center->backupPlanModified.connect(
        PlanSlot([this](const VRIdentifier& i, const data::BackupPlan& p) { onBackupPlanChanged(i, p); })
            .track(self));
    center->backupPlanCreated.connect(
        GuidSlot([this](const VRIdentifier& i, const std::string& g) { onBackupPlanSaved(i, g); }).track(self));
    center->backupPlanDeleted.connect(
        GuidSlot([this](const VRIdentifier& i, const std::string& g) { cancelPlanTasks(i, g); }).track(self));
    center->vaultringRemoved.connect(
        IdentitySlot([this](const VRIdentifier& i) { cancelVaultringTasks(i); }).track(self));
}

// Enters the identity in the map before its plans are read. It therefore counts as known even if
// no session could be had or no plan has a schedule, and later changes are handled plan by plan.
ScheduleManager::PlanTasksPtr ScheduleManager::scheduleNewIdentity(const VRIdentifier& identity) {
    auto tasks = boost::make_shared<PlanTasks>();
    taskMap_[identity] = tasks;
    scheduleAllBackupPlans(identity, tasks);
    return tasks;
}

ScheduleManager::PlanTasksPtr ScheduleManager::findTasks(const VRIdentifier& identity) {
    const auto found = taskMap_.find(identity);
    return found == taskMap_.end() ? nullptr : found->second;
}

void ScheduleManager::dropTask(PlanTasks& tasks, const std::string& planGUID) {
    const auto found = tasks.find(planGUID);
    if (found == tasks.end())
        return;
    // Erasing gives up only the map's reference, and the timer may hold another, so the task is
    // cancelled first.
    found->second->cancel();
    tasks.erase(found);
}

void ScheduleManager::scheduleAllBackupPlans(const VRIdentifier& identity, PlanTasksPtr tasks) {
    Lock lock(mutex_);
    auto session = backupSessionIfAny(identity);
    if (!session)
        return;
    std::vector<data::BackupPlan> plans;
    if (!data::BackupPlanStore(&*session).getBackupPlans(plans))
        return;
    for (const data::BackupPlan& plan : plans) {
        // Exceptions are caught per plan, so that one plan that cannot be scheduled does not keep
        // the rest from their tasks.
        try {
            if (TaskPtr task = scheduleBackupPlan(identity, *session, plan.backupPlanGUID))
                (*tasks)[plan.backupPlanGUID] = task;
        } catch (const Poco::Exception& e) {
            logTrace("ScheduleManager: backup plan " + plan.backupPlanGUID + " not scheduled: " + e.displayText());
        } catch (const std::exception& e) {
            logTrace("ScheduleManager: backup plan " + plan.backupPlanGUID + " not scheduled: " + e.what());
        }
    }
}

// Builds the plan's task and puts it on the timer but does not store it in the map, which is left
// to the caller. A null result means there is nothing to store.
ScheduleManager::TaskPtr ScheduleManager::scheduleBackupPlan(const VRIdentifier& identity,
                                                             Poco::Data::Session& session,
                                                             const std::string& planGUID) {
    if (!schedulingClock()->hasTimer())
        return nullptr;
    std::vector<data::ScheduleEntry> entries;
    if (!data::ScheduleEntryStore(&session).getScheduleEntries(planGUID, entries) || entries.empty())
        return nullptr;
    // The first entry decides the kind of schedule. For an interval its value is the period in
    // minutes and further entries are not looked at; otherwise all entries together give the
    // minutes of the day.
    if (entries.front().type == data::ScheduleEntry::kInterval) {
        TaskPtr task(new BackupTask(identity, planGUID));
        scheduleIntervalTask(task, entries.front().value);
        return task;
    }
    const std::vector<Poco::Int32> minutes = data::timeOfDayMinutes(entries);
    if (minutes.empty())
        return nullptr;
    // Through the weak reference: a task may still be on the timer when the
    // manager is gone.
    const boost::weak_ptr<ScheduleManager> manager = shared_from_this();
    TaskPtr task(new BackupTask(identity, planGUID, [manager](const VRIdentifier& i, const std::string& g) {
        if (const auto self = manager.lock())
            self->rescheduleTimeOfDayTask(i, g);
    }));
    scheduleTimeOfDayTask(task, minutes);
    return task;
}

// The first run is computed from the local clock and the timer repeats from there, so no callback
// is needed. The period is passed in milliseconds: 15 minutes become 900000. A value below 1 puts
// nothing on the timer.
void ScheduleManager::scheduleIntervalTask(TaskPtr task, Poco::Int32 minutes) {
    if (minutes < 1)
        return;
    const Poco::LocalDateTime first = data::nextIntervalRunTime(minutes, localNow());
    logTrace("Scheduling interval task (" + std::to_string(minutes) + " minutes) to start at " + utcText(first));
    schedulingClock()->scheduleOnWallClockAtFixedRate(task, instantOf(first), long(minutes) * 60000L);
}

// Puts the task on the timer for a single run, at the next of the given minutes. The minutes must
// be in ascending order.
void ScheduleManager::scheduleTimeOfDayTask(TaskPtr task, const std::vector<Poco::Int32>& ascendingMinutes) {
    Poco::LocalDateTime next;
    Poco::Int32 minute = 0;
    if (!data::nextTimeOfDayRunTime(ascendingMinutes, localNow(), next, minute))
        return;
    logTrace("Scheduling TOD task (" + std::to_string(minute) + " minutes past midnight) to start at " +
             utcText(next));
    // The mark is set before the timer gets the task, since the run may begin at once on another
    // thread, and is taken back if the timer does not accept it. The rescheduling relies on it to
    // tell a waiting task from one that has run.
    task->setArmed(true);
    if (!schedulingClock()->scheduleOnWallClock(task, instantOf(next)))
        task->setArmed(false);
}

// Called back by the task itself through its weak reference to the manager. The plan and its
// entries are read again, so the next run follows the schedule as it now stands in the database
// and not the minutes the task was created with.
void ScheduleManager::rescheduleTimeOfDayTask(const VRIdentifier& identity, const std::string& planGUID) {
    Lock lock(mutex_);
    const PlanTasksPtr tasks = findTasks(identity);
    if (!tasks)
        return;
    const auto held = tasks->find(planGUID);
    if (held == tasks->end())
        return;
    // This reference keeps the task alive until the method returns, even when its map entry is
    // erased below.
    const TaskPtr task = held->second;
    auto session = backupSessionIfAny(identity);
    if (!session)
        return;
    data::BackupPlan plan;
    if (!data::BackupPlanStore(&*session).getBackupPlan(planGUID, plan) || !plan.isValid()) {
        tasks->erase(held);
        return;
    }
    std::vector<data::ScheduleEntry> entries;
    if (!data::ScheduleEntryStore(&*session).getScheduleEntries(planGUID, entries))
        return;
    // The plan has meanwhile become an interval plan, whose task repeats on the timer by itself
    // and must not be armed for a single run.
    if (!entries.empty() && entries.front().type == data::ScheduleEntry::kInterval)
        return;
    const std::vector<Poco::Int32> minutes = data::timeOfDayMinutes(entries);
    if (minutes.empty()) {
        tasks->erase(held);
        return;
    }
    // A newer task that replaced the one that ran is already on the timer.
    if (task->isArmed() || task->isCancelled())
        return;
    scheduleTimeOfDayTask(task, minutes);
}

// The old task is dropped before the new schedule is read, so a plan that has lost its schedule
// ends up without a task. For an unknown identity all its plans are scheduled, which takes in the
// changed one.
void ScheduleManager::onBackupPlanChanged(const VRIdentifier& identity, const data::BackupPlan& plan) {
    Lock lock(mutex_);
    const PlanTasksPtr tasks = findTasks(identity);
    if (!tasks) {
        scheduleNewIdentity(identity);
        return;
    }
    dropTask(*tasks, plan.backupPlanGUID);
    auto session = backupSessionIfAny(identity);
    if (!session)
        return;
    if (TaskPtr task = scheduleBackupPlan(identity, *session, plan.backupPlanGUID))
        (*tasks)[plan.backupPlanGUID] = task;
}

// Unlike a change, a save leaves the present task in place until a new one exists: if the plan
// cannot be read or has no usable schedule, the old task stays. The old one must be dropped before
// the new one is stored, because dropping goes by GUID and would otherwise cancel the new task.
void ScheduleManager::onBackupPlanSaved(const VRIdentifier& identity, const std::string& planGUID) {
    Lock lock(mutex_);
    const PlanTasksPtr tasks = findTasks(identity);
    if (!tasks) {
        scheduleNewIdentity(identity);
        return;
    }
    auto session = backupSessionIfAny(identity);
    if (!session)
        return;
    data::BackupPlan plan;
    if (!data::BackupPlanStore(&*session).getBackupPlan(planGUID, plan) || !plan.isValid())
        return;
    if (TaskPtr task = scheduleBackupPlan(identity, *session, plan.backupPlanGUID)) {
        // The task replaced is cancelled: left on the timer it would fire for ever.
        dropTask(*tasks, plan.backupPlanGUID);
        (*tasks)[plan.backupPlanGUID] = task;
    }
}

void ScheduleManager::cancelPlanTasks(const VRIdentifier& identity, const std::string& planGUID) {
    Lock lock(mutex_);
    if (const PlanTasksPtr tasks = findTasks(identity))
        dropTask(*tasks, planGUID);
}

// Cancels the tasks first and then forgets the identity. A later plan change for the same identity
// finds it unknown and schedules all its plans afresh.
void ScheduleManager::cancelVaultringTasks(const VRIdentifier& identity) {
    Lock lock(mutex_);
    const PlanTasksPtr tasks = findTasks(identity);
    if (!tasks)
        return;
    for (auto& entry : *tasks)
        entry.second->cancel();
    taskMap_.erase(identity);
}

// The map is copied under the lock, so the caller can go through it while slots change the
// original. The tasks in it are shared, not copied.
ScheduleManager::PlanTasks ScheduleManager::tasksOf(const VRIdentifier& identity) {
    Lock lock(mutex_);
    const PlanTasksPtr tasks = findTasks(identity);
    return tasks ? *tasks : PlanTasks();
}

bool ScheduleManager::knowsIdentity(const VRIdentifier& identity) {
    Lock lock(mutex_);
    return findTasks(identity) != nullptr;
}

} // namespace zarv::scheduler
