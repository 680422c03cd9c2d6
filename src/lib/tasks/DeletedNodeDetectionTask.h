#pragma once

#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

namespace zarv::backup::tasks {

// Finds storage destinations whose node the pool no longer lists, raises an
// alert for each such node and removes its destination rows (type 26).
class DeletedNodeDetectionTask : public IdentityMaintenanceTask {
public:
    DeletedNodeDetectionTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;
};

class DeletedNodeDetectionTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "StorageNodeDetection-<pool id>-<user id>".
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
