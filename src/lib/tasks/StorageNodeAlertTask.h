#pragma once

#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

namespace zarv::backup::tasks {

// Raises "storageNodeAlert-InsuffStorage" when the pool has fewer storage
// nodes than the identity's plans want copies and either number changed
// since the last check (type 4).
class StorageNodeAlertTask : public IdentityMaintenanceTask {
public:
    StorageNodeAlertTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;
    virtual void checkNodeCount();

    void conditionallyCreateAlert(const VRIdentifier& identity);
};

class StorageNodeAlertTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "StorageNodeAlert-<pool id>".
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
