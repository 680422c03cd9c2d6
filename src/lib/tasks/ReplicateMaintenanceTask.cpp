/*
 * Sends replication requests for the chunks of an identity's backed-up versions and records on
 * each version the count it was sent with. While a marker in the key-value store is empty, execute
 * goes through all plans and versions; afterwards it takes only plans flagged as changed and
 * versions recorded with another count. Both ways use replicatePlan, whose walk reads a page,
 * sends its chunks and then writes the counts together. An error is thrown out of execute before
 * the marker is set or the plan's flag updated, so a later run takes up that work again.
 */
#include "tasks/ReplicateMaintenanceTask.h"

#include "datastore/Exceptions.h"
#include "datastore/FileTypeStore.h"
#include "datastore/KeyValueStore.h"
#include "datastore/StoreOperation.h"
#include "network/MaintenanceCommands.h"
#include "tasks/BackupJobControl.h"
#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace zarv::backup::tasks {

namespace {

const char* const kReplicationFixedKey = "ReplicationFixed";
const char* const kFilePageFailure = "Failed to get files.";

} // namespace

ReplicateMaintenanceTask::ReplicateMaintenanceTask(const std::string& name, const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, Replication, identity) {}

void ReplicateMaintenanceTask::execute() {
    if (isCancelling())
        return;
    AbsTime stopwatch;
    // Seeds the cache for file type 0, which therefore has no delta and is never looked up.
    deltas_[0] = 0;
    logTrace(">>> Replicate Maintenance task running for task name:[" + name() + "], vaultring ID:[" +
             identity_.vaultringID.toString() + "], user:[" + identity_.userID.toString() + "]");
    Poco::Data::Session session = connectedBackupSession(identity_, "Replication maintenance failed, database closed.");
    std::string fixed;
    data::KeyValueStore values(&session);
    // The empty default makes a marker that was never written read as empty, while a failed read
    // throws.
    if (!values.getValue(kReplicationFixedKey, fixed, ""))
        throw DBErrorException(values);
    // Any text counts as done; the value isn't compared with "true".
    if (fixed.empty()) {
        runFullPass(session);
        return;
    }
    runChangedPlans(session);
    if (!isCancelling())
        logTrace("Replication took " + std::to_string(stopwatch.stop()) + "ms to complete");
}

void ReplicateMaintenanceTask::runFullPass(Poco::Data::Session& session) {
    std::vector<data::BackupPlan> plans;
    data::BackupPlanStore planStore(&session);
    if (!planStore.getBackupPlans(plans))
        throw DBErrorException(planStore);
    for (const data::BackupPlan& plan : plans) {
        // False from replicatePlan means the walk was stopped, so the marker stays unset and the
        // next run starts the full pass over.
        if (isCancelling() || !replicatePlan(session, plan, Versions::All))
            return;
    }
    // A cancel can arrive after the last plan's walk has ended, and the marker isn't written then
    // either.
    if (isCancelling())
        return;
    data::KeyValueStore(&session).setValue(kReplicationFixedKey, "true", false);
}

void ReplicateMaintenanceTask::runChangedPlans(Poco::Data::Session& session) {
    std::vector<data::BackupPlan> plans;
    data::BackupPlanStore planStore(&session);
    if (!planStore.getPlansWithChangedReplicationCount(plans))
        throw DBErrorException(planStore);
    if (plans.empty())
        return;
    const std::shared_ptr<BackupJobControl> jobs = backupJobControl();
    for (const data::BackupPlan& plan : plans) {
        if (isCancelling())
            return;
        // Skipping goes past the flag update below, so the plan is still marked as changed when
        // the task next runs.
        if (jobs->isJobActive(identity_, plan.backupPlanGUID)) {
            logTrace("Backup plan " + plan.name + " running a job, skipping replication");
            continue;
        }
        // A cancelled pass keeps the plan's flag for the next run.
        if (replicatePlan(session, plan, Versions::WithOtherCount))
            planStore.updateRepCountChanged(plan);
    }
}

bool ReplicateMaintenanceTask::replicatePlan(Poco::Data::Session& session, const data::BackupPlan& plan,
                                             Versions which) {
    // Never below one copy: a negative count is the mark of metadata chunks.
    const auto countOf = [&](const data::FileInfo& file) {
        // With 2 copies desired and a delta of 1 the count is 3; with 1 desired and a delta of -3
        // the sum is -2, which is raised to 1.
        return std::max<std::int32_t>(1, plan.replicationCntDesired + replicationDelta(session, file.fileTypeID));
    };
    data::StoredFileVersionStore versionStore(&session);
    // Shared by the callbacks below: the visitor adds the versions it has sent, and recordCounts
    // writes and empties the list after each page.
    ReplicatedVersions replicated;
    return walkBackedUpFiles(
        *this, session, plan.backupPlanGUID, kFilePageFailure,
        [&](const data::FileInfo& file, data::StoredFileVersionStore::VersionList& versions) {
            // The filter needs the file's count at reading time, so countOf may look up a file
            // type inside the page's snapshot, which is allowed because it only reads.
            const bool read =
                which == Versions::All
                    ? versionStore.getFileVersions(file.fileInfoGUID, versions)
                    : versionStore.getVersionsWithReplicationCountOtherThan(file.fileInfoGUID, countOf(file), versions);
            if (!read)
                throw DBErrorException(versionStore);
        },
        [&](const data::FileInfo& file, const WalkedVersions& versions) {
            // Gives the same count the filter used, because the delta is cached after its first
            // lookup.
            return replicateVersions(versions, countOf(file), replicated);
        },
        [&] { recordCounts(session, replicated); });
}

bool ReplicateMaintenanceTask::replicateVersions(const WalkedVersions& versions, std::int32_t count,
                                                 ReplicatedVersions& replicated) {
    // A version joins the list only after its last chunk was sent, so a version cut off by an
    // error is never recorded as replicated.
    return forEachChunkOfVersions(
        *this, versions,
        [&](const data::StoredFileVersion& version, const data::ChunkInfo& chunk) {
            network::backup::commands::ReplicateChunk command(identity_, chunk.dataGUID, ChunkTypeData,
                                                              data::makeChunkOriginID(version, chunk),
                                                              identity_.userID, count);
            // A failed request throws through the walk, which then skips recordCounts: no version
            // of this page gets its new count, not even those already sent in full.
            sendOrThrow(command);
        },
        [&](const data::StoredFileVersion& version) { replicated.emplace_back(version, count); });
}

void ReplicateMaintenanceTask::recordCounts(Poco::Data::Session& session, ReplicatedVersions& replicated) {
    // Spares a transaction for pages where nothing was sent, such as the empty one that ends the
    // walk.
    if (replicated.empty())
        return;
    data::StoredFileVersionStore versionStore(&session);
    // One transaction covers the page's counts; the first write that fails makes the callback
    // answer false and leaves the rest untried.
    const bool recorded = data::runInTransaction(versionStore, session, [&] {
        for (const auto& [version, count] : replicated) {
            if (!versionStore.setReplicationCount(version, count))
                return false;
        }
        return true;
    });
    // Emptied before the result is checked, so these entries can't be written a second time after
    // a failure.
    replicated.clear();
    if (!recorded)
        throw DBErrorException(versionStore);
}

std::int32_t ReplicateMaintenanceTask::replicationDelta(Poco::Data::Session& session, std::int32_t fileTypeID) {
    const auto cached = deltas_.find(fileTypeID);
    if (cached != deltas_.end())
        return cached->second;
    data::FileType fileType;
    data::FileTypeStore(&session).getFileType(fileTypeID, fileType);
    // A type that isn't valid after the lookup counts as delta 0. That 0 is cached too, so each
    // type is looked up once per task at most.
    const std::int32_t delta = fileType.isValid() ? fileType.replicationDelta : 0;
    deltas_[fileTypeID] = delta;
    return delta;
}

boost::shared_ptr<Task> ReplicateMaintenanceTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<ReplicateMaintenanceTask>(poolTaskName(getName(), identity), identity);
}

} // namespace zarv::backup::tasks
