#pragma once

#include "tasks/BackupTask.h"
#include "utils/Identifiers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Types.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace zarv::data {
class BackupPlan;
}

namespace zarv::scheduler {

// Starts the backup plans' jobs at their scheduled times: one timer task per
// scheduled plan and identity, kept in step with plan and identity changes
// through the backup notification centre. Held by a shared pointer so that
// its slots are tracked by its lifetime.
class ScheduleManager : public boost::enable_shared_from_this<ScheduleManager> {
public:
    using TaskPtr = Poco::AutoPtr<BackupTask>;
    using PlanTasks = std::map<std::string, TaskPtr>;
    using PlanTasksPtr = boost::shared_ptr<PlanTasks>;

    ScheduleManager();
    ~ScheduleManager();
    ScheduleManager(const ScheduleManager&) = delete;
    ScheduleManager& operator=(const ScheduleManager&) = delete;

    // Schedules every live plan of every identity and connects the slots.
    void start();
    // Does nothing: the scheduled runs end with the shared timer, which the
    // agent's stop has dropped before.
    void stop();
    bool isStarted() const { return started_; }

    void scheduleAllBackupPlans(const VRIdentifier& identity, PlanTasksPtr tasks);
    // The plan's task, scheduled; null without timer, entries or a readable schedule.
    TaskPtr scheduleBackupPlan(const VRIdentifier& identity, Poco::Data::Session& session,
                               const std::string& planGUID);
    void scheduleIntervalTask(TaskPtr task, Poco::Int32 minutes);
    void scheduleTimeOfDayTask(TaskPtr task, const std::vector<Poco::Int32>& ascendingMinutes);
    // Arms a time-of-day plan's task for its next minute after a run.
    void rescheduleTimeOfDayTask(const VRIdentifier& identity, const std::string& planGUID);

    void onBackupPlanChanged(const VRIdentifier& identity, const data::BackupPlan& plan);
    void onBackupPlanSaved(const VRIdentifier& identity, const std::string& planGUID);
    void cancelPlanTasks(const VRIdentifier& identity, const std::string& planGUID);
    void cancelVaultringTasks(const VRIdentifier& identity);

    // The identity's scheduled tasks by plan GUID (a copy); empty when unknown.
    PlanTasks tasksOf(const VRIdentifier& identity);
    bool knowsIdentity(const VRIdentifier& identity);

private:
    PlanTasksPtr scheduleNewIdentity(const VRIdentifier& identity);
    PlanTasksPtr findTasks(const VRIdentifier& identity);
    void connectSlots();
    // Cancels the plan's task and forgets it.
    static void dropTask(PlanTasks& tasks, const std::string& planGUID);

    std::recursive_mutex mutex_;
    std::map<VRIdentifier, PlanTasksPtr> taskMap_;
    std::atomic<bool> started_{false};
};

} // namespace zarv::scheduler
