/*
 * Deletes the stored versions that a file's backup plan no longer wants kept. A walk over the
 * catalog hands its files to the per-file step, which looks up the plan's policy, reads the
 * candidate versions as one list or as one list per date range, and passes each list to a common
 * routine that deletes from the front until the surplus is gone. The session, plan policies and
 * known file types are cached together for one identity at a time. Stop requests on the task are
 * honoured between files, ranges and single deletions.
 */
#include "tasks/VersionPolicyManager.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileTypeStore.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>

#include <boost/make_shared.hpp>

namespace zarv::backup::versionpolicy {

using zarv::versionpolicy::VersionPolicy;
using zarv::versionpolicy::VersionPolicyDateRangeList;
using zarv::versionpolicy::VersionPolicyDates;

namespace {

const char* const kRule = "=================================================";

} // namespace

VersionPolicyManager::VersionPolicyManager(Task& task) : task_(task) {}

VersionPolicyManager::~VersionPolicyManager() = default;

Poco::Data::Session& VersionPolicyManager::sessionOf(const VRIdentifier& identity) {
    // The cached file types and plans were answered by one identity's catalog, so a change of
    // identity drops them with the session. The identity is recorded last: if getBackupSession
    // throws, session_ stays empty and the next call starts afresh. A reference returned earlier
    // must not be used after a call for another identity.
    if (!session_ || !(sessionIdentity_ == identity)) {
        session_.reset();
        fileTypesSeen_.clear();
        plansSeen_.clear();
        session_.emplace(data::getBackupSession(identity));
        sessionIdentity_ = identity;
    }
    return *session_;
}

bool VersionPolicyManager::hasFileType(Poco::Data::Session& session, std::int32_t fileTypeID) {
    const auto seen = fileTypesSeen_.find(fileTypeID);
    if (seen != fileTypesSeen_.end())
        return seen->second;
    data::FileType fileType;
    const bool found = data::FileTypeStore(&session).getFileType(fileTypeID, fileType) && fileType.valid;
    // A missing type is remembered too, so neither the lookup nor the trace line is repeated until
    // the cache is cleared.
    fileTypesSeen_[fileTypeID] = found;
    if (!found)
        logTrace("VersionPolicyManager::pruneFileVersions: No FileType record for FileTypeID = " +
                 std::to_string(fileTypeID));
    return found;
}

bool VersionPolicyManager::isStopRequested() const {
    const Task::TaskState state = task_.state();
    return state == Task::Cancelling || state == Task::Suspending;
}

bool VersionPolicyManager::enforcePolicy(const VRIdentifier& identity) {
    // A stop request before the walk counts as success; false is kept for a catalog that can't be
    // opened or read.
    if (isStopRequested())
        return true;
    // An identity without a catalog ends here too, not with a null pointer.
    if (!data::backupSessionIfAny(identity)) {
        logTrace("VersionPolicyManager::enforcePolicy(vrID): Error getting db session. Returning now.");
        return false;
    }
    Poco::Data::Session& session = sessionOf(identity);
    const auto end = backup::tasks::forEachCatalogFile(task_, session, [&](const data::FileInfo& file) {
        if (isStopRequested())
            return false;
        // The result is ignored on purpose of the walk: one file that can't be pruned must not
        // keep the files after it from being pruned.
        pruneFileVersions(identity, file);
        return true;
    });
    // Any end other than Unreadable reaches the closing trace lines and returns true.
    if (end == backup::tasks::CatalogWalkEnd::Unreadable) {
        logTrace("VersionPolicyManager::enforcePolicy(vrID): Error retrieving file info from FileInfoStore. Returning "
                 "now.");
        return false;
    }
    logTrace(kRule);
    logTrace("End of Version Pruning...");
    logTrace(kRule);
    return true;
}

bool VersionPolicyManager::pruneFileVersions(const VRIdentifier& identity, const data::FileInfo& file) {
    if (!file.isValid()) {
        logTrace("VersionPolicyManager::pruneFileVersions: Invalid file info data encountered. fileInfoGUID=" +
                 file.fileInfoGUID);
        return false;
    }
    // Other kinds of entry leave here, before any session or plan is looked up for them.
    if (file.type != data::FileInfo::File && file.type != data::FileInfo::SymbolicLink)
        return false;

    Poco::Data::Session& session = sessionOf(identity);
    // Called for its trace line only: a missing file type does not stop the pruning.
    hasFileType(session, file.fileTypeID);

    VersionPolicy policy;
    if (!getVersionPolicyToUse(identity, file, policy)) {
        logTrace("VersionPolicyManager::pruneFileVersions: getVersionPolicyToUse returned false. Skipping pruning.");
        return false;
    }
    // Smart policies prune range by range and keeping every version needs no work, so both return
    // here. What falls out of the switch is pruned as one list over all of the file's versions.
    switch (policy.type) {
    case zarv::versionpolicy::kInvalidPolicy:
        logTrace("   Version Policy is 'Invalid'. Skipping version pruning for this file. filePath:[" +
                 file.sourcePath + "]");
        return false;
    case zarv::versionpolicy::kEveryVersion:
        return false;
    case zarv::versionpolicy::kSmartVersion:
        return pruneSmartVersions(identity, session, file, policy);
    default:
        break;
    }
    data::StoredFileVersionStore::VersionList versions;
    if (!data::StoredFileVersionStore(&session).getUnskippedVersionsInState(file.fileInfoGUID, versions)) {
        logTrace("VersionPolicyManager::pruneFileVersions: Error retrieving version info from StoredFileVersionStore");
        return false;
    }
    return pruneVersionList(identity, policy, versions);
}

void VersionPolicyManager::expectFiles(const VRIdentifier& identity, std::vector<std::string> fileInfoGUIDs) {
    // Nothing is pruned here; pruneSmartVersions later takes the entries out of this window one
    // file at a time.
    oldestAhead_.expect(identity, std::move(fileInfoGUIDs));
}

bool VersionPolicyManager::pruneSmartVersions(const VRIdentifier& identity, Poco::Data::Session& session,
                                              const data::FileInfo& file, const VersionPolicy& policy) {
    data::StoredFileVersionStore versionStore(&session);
    data::StoredFileVersion oldest;
    // Uses the version read ahead through expectFiles when the window has one for this file, and
    // otherwise asks the catalog for this file alone.
    if (auto ahead = oldestAhead_.take(session, identity, file.fileInfoGUID))
        oldest = std::move(*ahead);
    else if (!versionStore.getOldestVersion(file.fileInfoGUID, oldest)) {
        logTrace("VersionPolicyManager::pruneFileVersions: storedFileVersionStore.getOldestVersion failed. Skipping "
                 "version pruning for this file.");
        return false;
    }
    // Has to come before the ranges are built, because they start from this version's date.
    if (oldest.status == data::StoredFileVersion::StatusNone)
        return false;

    auto ranges = boost::make_shared<VersionPolicyDateRangeList>();
    if (!VersionPolicyDates().PopulateDateRangeList(oldest.versionDate, ranges)) {
        logTrace("VersionPolicyManager::pruneFileVersions: versionPolicyDates.PopulateDateRangeList failed. Skipping "
                 "version pruning for this file.");
        return false;
    }
    // The keep count applies to each range by itself. With a count of 1 and ranges holding 4, 1
    // and 3 versions, 3, 0 and 2 of them are due for deletion. A range that can't be read is
    // passed over and the result is still true.
    for (const auto& range : *ranges) {
        if (isStopRequested())
            break;
        data::StoredFileVersionStore::VersionList versions;
        if (versionStore.getUnskippedVersionsInStateBetween(file.fileInfoGUID, range.start, range.end, versions))
            pruneVersionList(identity, policy, versions);
    }
    return true;
}

bool VersionPolicyManager::getVersionPolicyToUse(const VRIdentifier& identity, const data::FileInfo& file,
                                                 VersionPolicy& policy) {
    // Must precede the lookup in plansSeen_: for another identity this call clears that map, which
    // would leave an iterator found earlier dangling.
    Poco::Data::Session& session = sessionOf(identity);
    auto known = plansSeen_.find(file.backupPlanGUID);
    if (known == plansSeen_.end()) {
        data::BackupPlan plan;
        std::optional<VersionPolicy> found;
        if (data::BackupPlanStore(&session).getBackupPlan(file.backupPlanGUID, plan) && plan.isValid())
            found = VersionPolicy(plan.versionPolicyType, plan.versionPolicyParams);
        // A plan that is missing or invalid is stored as an empty optional, so its other files get
        // the same answer without another read.
        known = plansSeen_.emplace(file.backupPlanGUID, found).first;
    }
    // The caller's policy is overwritten in either case, with a default one when there is no plan.
    policy = known->second.value_or(VersionPolicy());
    return known->second.has_value();
}

bool VersionPolicyManager::pruneVersionList(const VRIdentifier& identity, const VersionPolicy& policy,
                                            const data::StoredFileVersionStore::VersionList& versions) {
    if (versions.empty())
        return false;
    const std::int32_t keep = policy.getVersionCount();
    // A count below 1 would delete every prunable version, the newest too.
    if (policy.type == zarv::versionpolicy::kKeepVersions && keep < 1) {
        logTrace("VersionPolicyManager::pruneVersionList: Keep Versions count below 1, nothing pruned. "
                 "versionPolicyParams:[" + policy.params + "]");
        return false;
    }
    // Computed in signed 64 bits because an unsigned difference would wrap: 2 versions with a
    // count of 5 must give -3, not a huge surplus. With 10 versions and a count of 3, remaining is
    // 7, so the first seven in the list are due and the last three stay. This relies on the list
    // being ordered from oldest to newest.
    std::int64_t remaining = std::int64_t(versions.size()) - keep;
    if (policy.type == zarv::versionpolicy::kKeepVersions && remaining <= 0)
        return false;
    for (const data::StoredFileVersion& version : versions) {
        if (remaining <= 0 || isStopRequested())
            break;
        // A version that deleteVersion refuses still uses up its place. If one of seven due
        // versions is protected, six are deleted and no newer one goes in its stead. The true
        // returned below therefore means that the list was worked through, not that something was
        // deleted.
        deleteVersion(identity, version);
        --remaining;
    }
    return true;
}

bool VersionPolicyManager::deleteVersion(const VRIdentifier& identity, const data::StoredFileVersion& version) {
    // Judged by the values read with the list, so a version that clearly may not go costs no
    // database call.
    if (!version.isValid() || version.state == data::StoredFileVersion::StateProtected ||
        version.status != data::StoredFileVersion::StatusStored)
        return false;
    return data::StoredFileVersionStore(&sessionOf(identity)).deletePrunableVersion(identity, version);
}

} // namespace zarv::backup::versionpolicy
