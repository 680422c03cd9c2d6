#pragma once

#include "datastore/BackupPlanStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/TaskSchedulerTaskCreator.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zarv::backup::tasks {

// Brings the replication count of the identity's stored chunks in line with
// the plans' desired counts (type 2). Until "ReplicationFixed" is set, a full
// pass sends every chunk of every live plan; afterwards only the plans whose
// desired count changed are handled.
class ReplicateMaintenanceTask : public IdentityMaintenanceTask {
public:
    ReplicateMaintenanceTask(const std::string& name, const VRIdentifier& identity);

    void execute() override;

private:
    enum class Versions { All, WithOtherCount };

    void runFullPass(Poco::Data::Session& session);
    void runChangedPlans(Poco::Data::Session& session);
    // True when every file of the plan was handled.
    bool replicatePlan(Poco::Data::Session& session, const data::BackupPlan& plan, Versions which);
    // Versions whose chunks were all sent, with the count to record.
    using ReplicatedVersions = std::vector<std::pair<data::StoredFileVersion, std::int32_t>>;

    // Sends each version's chunks and adds it to replicated; false when the task is cancelling.
    bool replicateVersions(const WalkedVersions& versions, std::int32_t count, ReplicatedVersions& replicated);
    // Records the counts of a page's replicated versions in one short transaction and empties the list.
    void recordCounts(Poco::Data::Session& session, ReplicatedVersions& replicated);
    std::int32_t replicationDelta(Poco::Data::Session& session, std::int32_t fileTypeID);

    // File type id -> replication delta, for the life of the task.
    std::map<std::int32_t, std::int32_t> deltas_;
};

class ReplicateMaintenanceTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "ReplicateMaintenance-<pool id>".
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

} // namespace zarv::backup::tasks
