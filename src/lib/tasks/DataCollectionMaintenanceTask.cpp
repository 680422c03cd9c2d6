/*
 * Builds a usage record for one identity and posts it under that identity's user. Identity and
 * system fields come from memory, the plan count from the local catalog, and the node and machine
 * counts from two network requests. A source that gives no answer does not stop the others, so a
 * record may be incomplete. The creator supplies the task with its pool-based name.
 */
#include "tasks/DataCollectionMaintenanceTask.h"

#include "datastore/BackupPlanStore.h"
#include "network/MaintenanceCommands.h"
#include "usermgmt/UserManager.h"
#include "utils/BuildConstants.h"
#include "utils/Logging.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>

#include <boost/make_shared.hpp>

#include <vector>

namespace zarv::backup::tasks {

DataCollectionMaintenanceTask::DataCollectionMaintenanceTask(const std::string& name, const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, DataCollection, identity) {}

Json::Value DataCollectionMaintenanceTask::collectUsage() const {
    Json::Value usage(Json::objectValue);
    usage["vrid"] = identity_.vaultringID.toString();
    usage["machineid"] = identity_.machineID.toString();
    usage["user"] = identity_.userID.toString();
    usage["version"] = kProductVersion;
    usage["osName"] = Poco::Environment::osName();
    usage["osVersion"] = Poco::Environment::osVersion();

    // A catalog that cannot be read counts the plans it gave (none).
    std::vector<data::BackupPlan> plans;
    // Without a session the list stays empty and the record reports 0 plans.
    if (auto session = backupSessionIfAny(identity_))
        data::BackupPlanStore(&*session).getBackupPlans(plans);
    usage["numBackupPlans"] = static_cast<Json::Int>(plans.size());

    network::backup::commands::GetStorageNodeCount nodes(identity_);
    // A failed request leaves its key out, so a missing count can be told from a real 0. The
    // machine count below follows the same rule.
    if (nodes.sendRequest())
        usage["numStorageNodes"] = nodes.count;
    network::backup::commands::GetMachineCount machines(identity_);
    if (machines.sendRequest())
        usage["numMachines"] = machines.count;
    return usage;
}

void DataCollectionMaintenanceTask::execute() {
    if (isCancelling())
        return;
    logTrace(">>> Data Collection Maintenance task running for task name:[" + name() + "], vrid:[" +
             identity_.vaultringID.toString() + "], user:[" + identity_.userID.toString() + "]");
    // Collected outside the try block: an exception thrown here leaves execute(), while a Poco
    // exception from the upload is only logged.
    const Json::Value usage = collectUsage();
    try {
        // Its own log lines tell why an upload did not happen.
        UserManager(identity_.vaultringID).postStatistics(identity_.userID, usage);
    } catch (const Poco::Exception& e) {
        logException(e);
    }
}

boost::shared_ptr<Task> DataCollectionMaintenanceTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<DataCollectionMaintenanceTask>(poolTaskName(getName(), identity), identity);
}

} // namespace zarv::backup::tasks
