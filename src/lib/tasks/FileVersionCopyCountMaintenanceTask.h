#pragma once

#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

namespace zarv::backup::tasks {

// Records for every complete, unlocked version of the identity's plain files
// the smallest copy count the pool holds of its chunks (type 5).
class FileVersionCopyCountMaintenanceTask : public IdentityMaintenanceTask {
public:
    FileVersionCopyCountMaintenanceTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;
};

class FileVersionCopyCountMaintenanceTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "FileVersionCopyCountMaintenance-<pool id>".
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
