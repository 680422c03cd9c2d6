/*
 * Compares the storage nodes named by local destinations with the list the pool returns, and
 * cleans up after those that are gone. The remote list is fetched before the database is opened,
 * so a failed request ends the task with no row touched. Failures are thrown to the caller, while
 * cancelling returns quietly.
 */
#include "tasks/DeletedNodeDetectionTask.h"

#include "datastore/AlertHook.h"
#include "datastore/Exceptions.h"
#include "datastore/StorageDestinationStore.h"
#include "network/MaintenanceCommands.h"

#include <boost/make_shared.hpp>

#include <set>

namespace zarv::backup::tasks {

DeletedNodeDetectionTask::DeletedNodeDetectionTask(const std::string& name, const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, DeletedNodeDetection, identity) {}

void DeletedNodeDetectionTask::execute() {
    if (isCancelling())
        return;
    // A reply that cannot be read whole fails the command: a partial list
    // never counts as the pool's complete set of nodes.
    network::backup::commands::GetAllStorageNodes command(identity_);
    if (!command.sendRequest())
        throw Poco::Exception("Error sending getallstoragenodeguids command to zvrstorage");
    std::set<std::string> known;
    for (const data::StorageNode& node : command.storageNodes)
        known.insert(node.storageNodeGUID);

    Poco::Data::Session session = connectedBackupSession(identity_, "Deleted node detection failed, database closed.");
    data::StorageDestinationStore destinations(&session);
    std::vector<std::string> named;
    if (!destinations.getStorageNodeGUIDs(named))
        throw DBErrorException(destinations);
    // If the pool lists A and B and the destinations name A and C, only C gets an alert and loses
    // its rows.
    for (const std::string& node : named) {
        if (known.count(node))
            continue;
        // Checked between nodes, so a node's alert and removal are not split by cancelling; nodes
        // not yet reached are left for a later run.
        if (isCancelling())
            return;
        // The alert goes out before the removal. Once the rows are gone, a later run would no
        // longer find the node and could not report it.
        postAlert(identity_.vaultringID, "", "", "storageDestinationAlert-StorageNodeDeleted-" + node,
                  data::kStorageSetupAlert, "%s",
                  "A preferred storage destination has been deleted and can no longer be used.");
        if (!destinations.removeDestinationsForNode(node))
            throw DBErrorException(destinations);
    }
}

boost::shared_ptr<Task> DeletedNodeDetectionTaskCreator::createTask(const VRIdentifier& identity) {
    // The user id keeps the tasks of two users of one pool apart.
    return boost::make_shared<DeletedNodeDetectionTask>(
        poolTaskName(getName(), identity) + "-" + identity.userID.toString(), identity);
}

} // namespace zarv::backup::tasks
