/*
 * Sends the storage service the list of preferred nodes for the chunks of plans whose destinations
 * have changed. The task first collects the marked plans, then walks each plan's files, their
 * versions and the versions' chunks, with one command per chunk. A plan's mark is cleared only
 * after a complete walk, so work that was cancelled, skipped or failed is taken up again by a
 * later run, which starts that plan from the beginning.
 */
#include "tasks/StorageDestinationMaintenanceTask.h"

#include "datastore/ChunkInfoStore.h"
#include "datastore/Exceptions.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "network/MaintenanceCommands.h"
#include "tasks/BackupJobControl.h"
#include "utils/Logging.h"

#include <boost/make_shared.hpp>

namespace zarv::backup::tasks {

namespace {

const char* const kDatabaseClosed = "Storage Destination maintenance failed, database closed.";

} // namespace

StorageDestinationMaintenanceTask::StorageDestinationMaintenanceTask(const std::string& name,
                                                                     const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, StorageDestination, identity) {}

void StorageDestinationMaintenanceTask::execute() {
    if (isCancelling())
        return;
    AbsTime stopwatch;
    logTrace(">>> Storage Destination Maintenance task running for task name:[" + name() + "], vaultring ID:[" +
             identity_.vaultringID.toString() + "], user:[" + identity_.userID.toString() + "]");
    const std::shared_ptr<BackupJobControl> jobs = backupJobControl();
    // This session serves to list the plans; each plan's update opens its own.
    Poco::Data::Session session = connectedBackupSession(identity_, kDatabaseClosed);
    std::vector<data::BackupPlan> plans;
    data::BackupPlanStore planStore(&session);
    if (!planStore.getPlansWithChangedStorageDestinations(plans))
        throw DBErrorException(planStore);
    for (const data::BackupPlan& plan : plans) {
        if (isCancelling())
            return;
        // A skipped plan keeps its mark, so it is listed again the next time the task runs.
        if (jobs->isJobActive(identity_, plan.backupPlanGUID))
            logTrace("Backup plan " + plan.name + " running a job, skipping storage destination maintenance");
        else
            updatePlanDestinations(plan);
    }
    if (isCancelling())
        return;
    logTrace("Storage Destination maintenance took " + std::to_string(stopwatch.stop()) + "ms to complete");
}

// Handles one plan from reading its destinations to clearing its mark. An unreadable destination
// list is logged and ends only this plan, whereas an exception from the walk leaves the method
// before the mark is cleared and also ends the pass over the remaining plans.
void StorageDestinationMaintenanceTask::updatePlanDestinations(const data::BackupPlan& plan) {
    Poco::Data::Session session = connectedBackupSession(identity_, kDatabaseClosed);
    std::vector<data::StorageDestination> destinations;
    if (!data::StorageDestinationStore(&session).getDestinationsForPlan(plan.backupPlanGUID, destinations)) {
        logTrace("Storage Destination maintenance failed. Unable to get list of storage destinations for Backup "
                 "plan, guid:[" + plan.backupPlanGUID + "], name:[" + plan.name + "]");
        return;
    }
    // The list is read once, before the walk, so all chunks of the pass get the same nodes. The
    // same list is used at the end to decide whether the mark may go.
    std::vector<std::string> nodes;
    for (const data::StorageDestination& destination : destinations)
        nodes.push_back(destination.storageNodeGUID);

    data::StoredFileVersionStore versionStore(&session);
    // The first callback loads a file's versions and the second sends their chunks. The result of
    // the chunk loop is handed back to the walk, so that a cancelled loop also makes the walk
    // incomplete.
    const bool complete = walkBackedUpFiles(
        *this, session, plan.backupPlanGUID, "Storage Destination maintenance, Failed to get files.",
        [&](const data::FileInfo& file, data::StoredFileVersionStore::VersionList& versions) {
            if (!versionStore.getFileVersions(file.fileInfoGUID, versions))
                throw DBErrorException(versionStore);
        },
        [&](const data::FileInfo&, const WalkedVersions& versions) {
            return forEachChunkOfVersions(
                *this, versions, [&](const data::StoredFileVersion& version, const data::ChunkInfo& chunk) {
                    // The command names the chunk by its data GUID and by an origin built from
                    // version and chunk, and carries the whole node list rather than the
                    // difference from an earlier one.
                    network::backup::commands::PutStorageDestinations command(
                        identity_.vaultringID, chunk.dataGUID, ChunkTypeData, data::makeChunkOriginID(version, chunk),
                        nodes);
                    sendOrThrow(command);
                });
        });
    // After an incomplete walk some chunks have not been sent, so the mark has to stay.
    if (!complete)
        return;
    // A destination added or removed during the pass keeps the mark: the next run sends the plan again.
    data::BackupPlanStore(&session).clearStorageDestinationsChangedIfStill(plan.backupPlanGUID, nodes);
}

boost::shared_ptr<Task> StorageDestinationMaintenanceTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<StorageDestinationMaintenanceTask>(poolTaskName(getName(), identity), identity);
}

} // namespace zarv::backup::tasks
