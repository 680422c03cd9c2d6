#pragma once

#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

#include <json/value.h>

namespace zarv::backup::tasks {

// Once a day per identity: collects the usage record (pool, machine, user,
// version, operating system, plan, storage-node and machine counts) and posts
// it to the registration service as that user (type 6). Users whose e-mail
// address is not verified send nothing.
class DataCollectionMaintenanceTask : public IdentityMaintenanceTask {
public:
    DataCollectionMaintenanceTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;

    // The record as uploaded under "stats".
    Json::Value collectUsage() const;
};

class DataCollectionMaintenanceTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "DataCollectionMaintenance-<pool id>": two users of one pool share the name.
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
