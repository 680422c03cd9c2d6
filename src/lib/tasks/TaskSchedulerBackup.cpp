#include "tasks/TaskSchedulerBackup.h"

#include "utils/Logging.h"
#include "utils/SharedTimer.h"

#include <Poco/Exception.h>
#include <Poco/Util/Timer.h>

namespace zarv::backup::tasks {

TaskSchedulerBackupTimerTask::TaskSchedulerBackupTimerTask() = default;

TaskSchedulerBackupTimerTask::~TaskSchedulerBackupTimerTask() = default;

void TaskSchedulerBackupTimerTask::run() {
    if (isCancelled())
        return;
    // No maintenance templates are registered yet, so a check finds nothing due.
}

void TaskSchedulerBackup::scheduleTask() {
    boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        throw Poco::Exception("TaskSchedulerBackup::scheduleTask: missing timer");
    logTrace("Scheduling the Task Scheduler Queue task...");
    timer->scheduleAtFixedRate(new TaskSchedulerBackupTimerTask, 0, kDispatchPeriodMilliseconds);
}

} // namespace zarv::backup::tasks
