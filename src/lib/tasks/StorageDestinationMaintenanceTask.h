#pragma once

#include "datastore/BackupPlanStore.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

namespace zarv::backup::tasks {

// Tells the storage service the preferred storage nodes of every chunk of
// each plan whose destinations changed, then clears the plan's mark (type 25).
class StorageDestinationMaintenanceTask : public IdentityMaintenanceTask {
public:
    StorageDestinationMaintenanceTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;
    void updatePlanDestinations(const data::BackupPlan& plan);
};

class StorageDestinationMaintenanceTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "StorageDestinationMaintenance-<pool id>".
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
