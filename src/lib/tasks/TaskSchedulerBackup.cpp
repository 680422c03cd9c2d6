/*
 * Sets up a recurring check on the shared timer; each pass takes its own copy of the template list
 * and hands the entries one by one to TaskSchedulerBackupUtils, which decides what to queue.
 */
#include "tasks/TaskSchedulerBackup.h"

#include "tasks/TaskSchedulerBackupUtils.h"
#include "tasks/TaskSchedulerQueue.h"
#include "utils/Logging.h"
#include "utils/SchedulingClock.h"

#include <Poco/Exception.h>

namespace zarv::backup::tasks {

TaskSchedulerBackupTimerTask::TaskSchedulerBackupTimerTask() = default;

TaskSchedulerBackupTimerTask::~TaskSchedulerBackupTimerTask() = default;

void TaskSchedulerBackupTimerTask::run() {
    if (isCancelled())
        return;
    // A Poco exception that leaves the loop skips the remaining templates of this pass; other
    // exception types are not caught here.
    try {
        TaskSchedulerQueue::TemplateList templates;
        TaskSchedulerQueue::instance().copyTemplateList(templates);
        // Given this timer task, so that cancelling it also ends the walk over the identities.
        TaskSchedulerBackupUtils utils(this);
        for (const auto& entry : templates)
            utils.scheduleTaskForEachVaultring(entry->item, entry->creator, false);
    } catch (const Poco::Exception& e) {
        // Ends this check only; the next one starts afresh.
        logException(e);
    }
}

void TaskSchedulerBackup::scheduleTask() {
    const auto clock = schedulingClock();
    if (!clock->hasTimer())
        throw Poco::Exception("TaskSchedulerBackup::scheduleTask: missing timer");
    logTrace("Scheduling the Task Scheduler Queue task...");
    if (!clock->scheduleAtFixedRate(new TaskSchedulerBackupTimerTask, clock->now(), kDispatchPeriodMilliseconds))
        throw Poco::Exception("TaskSchedulerBackup::scheduleTask: missing timer");
}

} // namespace zarv::backup::tasks
