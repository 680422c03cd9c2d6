/*
 * Decides for each pair of template and identity whether its maintenance task is due, and hands
 * due tasks to the TaskQueue. A pair passes a duplicate check, takes in its database record and
 * the state of the active list, is tested against its time window and last run, and is marked as
 * queued before the task goes out. The item built for a pair is a working object; the shared state
 * is the entry of the same task name in TaskSchedulerQueue's active list.
 */
#include "tasks/TaskSchedulerBackupUtils.h"

#include "tasks/IdentityWalk.h"
#include "tasks/TaskQueue.h"
#include "tasks/TaskSchedulerDBase.h"
#include "utils/Logging.h"
#include "utils/SchedulingClock.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <list>

namespace zarv::backup::tasks {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// In minutes, one short of 24 hours: from a start at 00:00 the window ends at 23:59 the same day.
constexpr int kWholeDayWindow = 1439;

Poco::Timespan minutes(int count) {
    return Poco::Timespan(0, 0, count, 0, 0);
}

std::string identityText(const VRIdentifier& identity) {
    return "vrid:[" + identity.vaultringID.toString() + "], user:[" + identity.userID.toString() + "]";
}

} // namespace

TaskSchedulerBackupUtils::TaskSchedulerBackupUtils(Poco::Util::TimerTask* timerTask) : timerTask(timerTask) {}

// Without a timer task there is nothing to cancel, so the answer is false.
bool TaskSchedulerBackupUtils::isCancelled() const {
    return timerTask && timerTask->isCancelled();
}

void TaskSchedulerBackupUtils::scheduleTaskForEachVaultring(TemplatePtr templateItem, CreatorPtr creator, bool force) {
    if (isCancelled())
        return;
    const bool listed = forEachIdentityUntilCancelled(
        timerTask, "TaskSchedulerBackupUtils:scheduleTaskForEachVaultring", [&](const VRIdentifier& identity) {
            scheduleTaskForAVaultring(identity, templateItem, creator, force);
        });
    if (!listed)
        logTrace("TaskSchedulerBackupTimerTask:scheduleTaskForEachVaultring: unable to get vridentifier list");
}

void TaskSchedulerBackupUtils::scheduleTaskForAVaultring(const VRIdentifier& identity, TemplatePtr templateItem,
                                                         CreatorPtr creator, bool force) {
    // Built before it is known to be due, because the duplicate check compares a real task by name
    // and conflictsWith.
    const Task::Ptr task = creator->createTask(identity);
    if (TaskQueue::instance().isQueuedOrRunning(task)) {
        logTrace("TaskSchedulerBackupUtils:scheduleTaskForAVaultring: already queued/running. taskName:[" +
                 creator->getName() + "], " + identityText(identity));
        return;
    }
    auto item = boost::make_shared<TaskSchedulerActiveQueueItem>(*templateItem);
    item->templateTaskName = templateItem->taskName;
    item->vaultringID = identity.vaultringID;
    item->userID = identity.userID;
    // Joins template, vaultring and user into the key by which findActive tells the identities of
    // one template apart.
    item->taskName = templateItem->taskName + "-" + identity.vaultringID.toString() + "-" + identity.userID.toString();

    // The record is read before the sync, so that runnow and queuedOnce from a live entry have the
    // last word.
    TaskSchedulerDBase::instance().getRecord(*item, identity);
    syncActiveItem(item, creator);
    // A forced call skips isDue altogether, including its run-now pause, but not the duplicate
    // check above.
    if (!force && !isDue(item))
        return;
    markQueued(item, identity);
    logTrace("*** Task Scheduler - queueing task name:[" + task->name() + "] for " + identityText(identity));
    TaskQueue::instance().queue(task);
}

boost::shared_ptr<TaskSchedulerActiveQueueItem> TaskSchedulerBackupUtils::findActive(const std::string& taskName) {
    for (const auto& entry : *TaskSchedulerQueue::instance().getActiveList()) {
        if (entry->item->taskName == taskName)
            return entry->item;
    }
    return nullptr;
}

// Search and insertion happen under one hold of the mutex, so two callers sharing it cannot both
// add the same name. Only the two flags are taken from an existing entry; lastRun and the schedule
// stay as the item has them.
void TaskSchedulerBackupUtils::syncActiveItem(boost::shared_ptr<TaskSchedulerActiveQueueItem> item,
                                              CreatorPtr creator) {
    Lock lock(mutex);
    if (const auto active = findActive(item->taskName)) {
        item->runnow = active->runnow;
        item->queuedOnce = active->queuedOnce;
        return;
    }
    TaskSchedulerQueue::instance().addActiveTaskScheduleItem(*item, creator);
}

bool TaskSchedulerBackupUtils::isDue(boost::shared_ptr<TaskSchedulerActiveQueueItem> item) {
    // A run-now request ignores the first run time, the window and the last run.
    if (item->runnow) {
        schedulingClock()->pause(kRunNowPauseMilliseconds);
        return true;
    }
    const Poco::LocalDateTime now = localNow();
    const Poco::LocalDateTime midnight(now.year(), now.month(), now.day());
    const Poco::LocalDateTime windowStart = midnight + minutes(item->starttod);
    // The first run time holds a task back only until it has been queued once; it is compared in
    // UTC, the window in local time.
    if (!item->queuedOnce && now.utc() <= item->firstRunTime)
        return false;
    // With starttod 120 and runwindow 60 the task may start from 02:00 to 03:00, both ends
    // included.
    const int windowLength = item->runwindow == 0 ? kWholeDayWindow : item->runwindow;
    const Poco::LocalDateTime windowEnd = windowStart + minutes(windowLength);
    return now >= windowStart && now <= windowEnd &&
           !ranInCurrentPeriod(windowStart, item->frequency, windowLength, item->lastRun);
}

bool TaskSchedulerBackupUtils::ranInCurrentPeriod(const Poco::LocalDateTime& windowStart, int frequency,
                                                  int windowLength, const Poco::DateTime& lastRun) {
    // Offsets from the window start in microseconds: 64 bits hold any count of
    // minutes an int can give, so no date is built for a far bound.
    using Offset = Poco::Timestamp::TimeDiff;
    const Offset kMinute = 60 * Poco::Timestamp::resolution();
    const Poco::Timestamp start = instantOf(windowStart);
    const Offset sinceStart = schedulingClock()->now() - start;
    Offset from = 0;
    Offset to = 0;
    // With frequency 0 the whole window is one period, so a run inside it rules out another until
    // the next day's window.
    if (frequency == 0) {
        to = Offset(windowLength) * kMinute;
    } else {
        // Widened before abs, so even the lowest int has a positive value; a frequency of -60 acts
        // like 60, and step is never zero as a divisor.
        const Offset step = std::abs(Offset(frequency)) * kMinute;
        // Rounds up to a whole step: with a start at 08:00, step 60 and now 09:30, to is 120 and
        // from 60 minutes. A last run at 08:50 (50) leaves the task due, one at 09:05 (65) does
        // not.
        if (sinceStart > 0) {
            // The period after start + (n - 1) steps up to start + n steps that holds now.
            to = (sinceStart + step - 1) / step * step;
            from = to - step;
        } else {
            // The period from start - n steps up to the next step; at the start itself, the start alone.
            const Offset stepsBack = (-sinceStart + step - 1) / step;
            // At 90 minutes before the start with step 60, stepsBack is 2 and the period runs from
            // -120 to -60.
            from = -stepsBack * step;
            to = stepsBack == 0 ? 0 : from + step;
        }
    }
    const Offset ran = lastRun.timestamp() - start;
    return ran >= from && ran <= to;
}

void TaskSchedulerBackupUtils::markQueued(boost::shared_ptr<TaskSchedulerActiveQueueItem> item,
                                          const VRIdentifier& identity) {
    Lock lock(mutex);
    const auto active = findActive(item->taskName);
    if (!active)
        return;
    // Written to the list entry, since the caller's item is a separate object. Clearing runnow
    // makes a request count once, and lastRun holds the time of queueing, not the end of the work.
    active->runnow = false;
    active->queuedOnce = true;
    active->lastRun = Poco::DateTime(schedulingClock()->now());
    TaskSchedulerDBase::instance().updateRecord(active, identity);
    TaskSchedulerQueue::instance().flagAsQueued(active);
}

void TaskSchedulerBackupUtils::logDateTime(const Poco::LocalDateTime& time, const std::string& label) {
    logTrace(">>>>>>>>>>       " + label + "=[" + Poco::DateTimeFormatter::format(time, "%Y-%m-%d at %H:%M:%S.%i") +
             "]");
}

} // namespace zarv::backup::tasks
