#pragma once

#include <Poco/Util/TimerTask.h>

namespace zarv::backup::tasks {

// The maintenance dispatcher: once a minute, on the shared timer, it looks
// for the maintenance tasks that are due and queues them.
class TaskSchedulerBackupTimerTask : public Poco::Util::TimerTask {
public:
    TaskSchedulerBackupTimerTask();
    void run() override;

protected:
    ~TaskSchedulerBackupTimerTask() override;
};

class TaskSchedulerBackup {
public:
    static constexpr long kDispatchPeriodMilliseconds = 60000;

    // Puts one dispatcher on the shared timer: a first check at once, then one
    // every minute. Throws Poco::Exception when there is no shared timer.
    static void scheduleTask();
};

} // namespace zarv::backup::tasks
