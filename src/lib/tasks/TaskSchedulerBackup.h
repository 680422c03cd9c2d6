#pragma once

#include "tasks/VersionPolicyMaintenanceTask.h"

#include <Poco/Util/TimerTask.h>

namespace zarv::backup::tasks {

// The maintenance dispatcher: once a minute, on the shared timer, it builds
// every template's task for every identity and queues the due ones. While it
// exists, new file versions are pruned at once (its version-policy hook).
class TaskSchedulerBackupTimerTask : public Poco::Util::TimerTask {
public:
    TaskSchedulerBackupTimerTask();
    // One check.
    void run() override;

protected:
    ~TaskSchedulerBackupTimerTask() override;

private:
    VersionPolicyMaintenanceNotification versionPolicyHook_;
};

class TaskSchedulerBackup {
public:
    static constexpr long kDispatchPeriodMilliseconds = 60000;

    // Puts one dispatcher on the shared timer: a first check at once, then one
    // every minute. Throws Poco::Exception when there is no shared timer.
    static void scheduleTask();
};

} // namespace zarv::backup::tasks
