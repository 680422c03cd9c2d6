#include "fileprocessor/RecoverySubsystem.h"
#include "fileprocessor/IdentityJobs.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/EventLogStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "tasks/TaskQueue.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <vector>

namespace zarv {

namespace {

std::string asFolder(const std::string& path) {
    return path.empty() || path.back() == '/' ? path : path + "/";
}

bool isSkipped(const std::vector<std::string>& skipFiles, const std::string& id) {
    return std::find(skipFiles.begin(), skipFiles.end(), id) != skipFiles.end();
}

bool logTypeProblem(const data::FileInfo& entry) {
    if (entry.type == data::FileInfo::NoType)
        logTrace("FileInfo type is INVALID for " + entry.fileInfoGUID);
    else
        logTrace("Cannot determine FileInfo type for " + entry.fileInfoGUID);
    return false;
}

bool isFileOrLink(const data::FileInfo& entry) {
    return entry.type == data::FileInfo::File || entry.type == data::FileInfo::SymbolicLink;
}

// Whether a file or link can be restored from its newest version (0 = none
// was ever stored) and is not on the skip list; logs why not.
bool isRestorable(const data::FileInfo& entry, const std::vector<std::string>& skipFiles) {
    if (entry.latestFileVersionNum == 0) {
        logTrace("Cannot restore file with version num = 0 for fileInfoGUID " + entry.fileInfoGUID);
        return false;
    }
    if (isSkipped(skipFiles, entry.fileInfoGUID)) {
        logTrace("Skipping file, fileInfo = " + entry.fileInfoGUID);
        return false;
    }
    return true;
}

// The children of a folder entry; false, logged, for another type or a failed read.
bool childrenOf(const data::FileInfo& entry, data::FileInfoStore& files, data::FileInfoStore::FileInfoList& children) {
    if (entry.type != data::FileInfo::Folder)
        return logTypeProblem(entry);
    if (files.getChildFiles(entry.fileInfoGUID, children))
        return true;
    logTrace("Failed to retrieved childFiles for " + entry.fileInfoGUID);
    return false;
}

std::string childFolder(const std::string& folderPath, const data::FileInfo& child) {
    return child.type == data::FileInfo::Folder ? asFolder(folderPath) + child.name : folderPath;
}

// The newest stored (status 2) version whose storing moment is at or before
// the given one, in whole seconds. False when the store fails.
bool versionAsOf(Poco::Data::Session& session, const std::string& fileInfoGUID, const Poco::DateTime& moment,
                 std::optional<data::StoredFileVersion>& out) {
    data::StoredFileVersionStore::VersionList versions;
    if (!data::StoredFileVersionStore(&session).getFileVersions(fileInfoGUID, versions))
        return false;
    const auto limit = moment.timestamp().epochTime();
    for (const auto& version : versions) {
        if (version.status != data::StoredFileVersion::StatusStored ||
            version.origDateStored.timestamp().epochTime() > limit)
            continue;
        if (!out || version.origDateStored > out->origDateStored)
            out = version;
    }
    return true;
}

} // namespace

void collectChildFiles(const data::FileInfo& entry, std::list<RecoveryTarget>& targets, data::FileInfoStore& files,
                       const std::string& folderPath, bool overwriteFiles, const std::vector<std::string>& skipFiles) {
    if (isFileOrLink(entry)) {
        if (isRestorable(entry, skipFiles))
            targets.push_back({entry.fileInfoGUID, 0, asFolder(folderPath), "", overwriteFiles});
        return;
    }
    data::FileInfoStore::FileInfoList children;
    if (!childrenOf(entry, files, children))
        return;
    if (children.empty()) {
        targets.push_back({entry.fileInfoGUID, 0, asFolder(folderPath), "", overwriteFiles});
        return;
    }
    for (const data::FileInfo& child : children)
        collectChildFiles(child, targets, files, childFolder(folderPath, child), overwriteFiles, skipFiles);
}

void collectChildFilesAsOf(const data::FileInfo& entry, std::list<RecoveryTarget>& targets,
                           data::FileInfoStore& files, Poco::Data::Session& session, const std::string& folderPath,
                           bool overwriteFiles, const Poco::DateTime& moment) {
    if (isFileOrLink(entry)) {
        std::optional<data::StoredFileVersion> version;
        if (!versionAsOf(session, entry.fileInfoGUID, moment, version))
            logTrace("Failed to retrieve version for " + entry.fileInfoGUID);
        else if (version)
            targets.push_back({entry.fileInfoGUID, version->versionNumber, asFolder(folderPath), "", overwriteFiles});
        return;
    }
    data::FileInfoStore::FileInfoList children;
    if (!childrenOf(entry, files, children))
        return;
    for (const data::FileInfo& child : children)
        collectChildFilesAsOf(child, targets, files, session, childFolder(folderPath, child), overwriteFiles, moment);
}

RecoverySubsystem::RecoverySubsystem() = default;

RecoverySubsystem::~RecoverySubsystem() {
    vaultringRemovedConnection_.disconnect();
}

const char* RecoverySubsystem::name() const {
    return "Recovery";
}

void RecoverySubsystem::initialize(Poco::Util::Application&) {
    if (auto center = getBackupNotificationCenter())
        vaultringRemovedConnection_ =
            center->vaultringRemoved.connect([this](const VRIdentifier& identity) { onVaultringRemoved(identity); });
}

void RecoverySubsystem::uninitialize() {
    vaultringRemovedConnection_.disconnect();
}

void RecoverySubsystem::setChunkSource(RestoreChunkSource source) {
    std::lock_guard<std::mutex> lock(lock_);
    chunkSource_ = std::move(source);
}

bool RecoverySubsystem::startRecovery(const VRIdentifier& identity, const VRIdentifier& sourceIdentity,
                                      const RestoreRequest& request, std::string& jobID) {
    if (request.fileList.empty() || !hasSafeRestorePaths(request))
        return false;
    jobID = createRandomUuidString();
    return start(boost::make_shared<RecoveryJob>(identity, sourceIdentity, jobID, request));
}

bool RecoverySubsystem::startPointInTimeRecovery(const VRIdentifier& identity,
                                                 const PointInTimeRestoreRequest& request, std::string& jobID) {
    if (request.fileInfoGUID.empty() || !hasSafeRestorePaths(request))
        return false;
    jobID = createRandomUuidString();
    return start(boost::make_shared<RecoveryJob>(identity, jobID, request));
}

bool RecoverySubsystem::start(const RecoveryJob::Ptr& job) {
    TaskQueue* queue = nullptr;
    try {
        queue = &TaskQueue::instance();
    } catch (const Poco::Exception&) {
    }
    if (!queue)
        return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (chunkSource_)
        job->setChunkSource(chunkSource_);
    jobs_[job->jobID()] = job;
    job->stateChanged.connect([this](Task::Ptr task, Task::TaskState state) { onJobStateChanged(task, state); });
    queue->queue(job);
    return true;
}

void RecoverySubsystem::cancelRecovery(const VRIdentifier& requester, const std::string& jobID) {
    RecoveryJob::Ptr job;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto found = jobs_.find(jobID);
        if (found == jobs_.end() || !(found->second->identity() == requester))
            return;
        job = found->second;
    }
    job->cancel();
}

void RecoverySubsystem::onVaultringRemoved(const VRIdentifier& identity) {
    cancelJobsOfIdentity(jobs_, lock_, identity);
}

void RecoverySubsystem::onJobStateChanged(Task::Ptr task, Task::TaskState state) {
    if (state != Task::Finished)
        return;
    auto job = boost::dynamic_pointer_cast<RecoveryJob>(task);
    if (!job)
        return;
    std::lock_guard<std::mutex> lock(lock_);
    jobs_.erase(job->jobID());
}

RecoverySubsystem::RecoveryJob::RecoveryJob(const VRIdentifier& identity, const VRIdentifier& sourceIdentity,
                                            const std::string& jobID, const RestoreRequest& request)
    : Task(Task::RecoveryJob), identity_(identity), sourceIdentity_(sourceIdentity), jobID_(jobID),
      request_(request) {
    status_.vaultringGUID = sourceIdentity.vaultringID;
    status_.restoreGUID = jobID;
    status_.status = backup::kJobQueued;
    publishStatus();
}

RecoverySubsystem::RecoveryJob::RecoveryJob(const VRIdentifier& identity, const std::string& jobID,
                                            const PointInTimeRestoreRequest& request)
    : Task(Task::RecoveryJob), identity_(identity), sourceIdentity_(identity), jobID_(jobID), pointInTime_(true),
      pointInTimeRequest_(request) {
    status_.vaultringGUID = identity.vaultringID;
    status_.restoreGUID = jobID;
    status_.status = backup::kJobQueued;
    publishStatus();
}

void RecoverySubsystem::RecoveryJob::publishStatus() {
    if (auto center = getBackupNotificationCenter())
        center->restoreJobStatusChanged(identity_, status_);
}

void RecoverySubsystem::RecoveryJob::fail() {
    status_.status = backup::kJobFailed;
    status_.endTime = Poco::DateTime();
    publishStatus();
}

void RecoverySubsystem::RecoveryJob::execute() {
    try {
        if (pointInTime_)
            restorePointInTime();
        else
            restoreList();
    } catch (...) {
        // A catalog that cannot be opened must not leave the job shown queued.
        fail();
        throw;
    }
}

void RecoverySubsystem::RecoveryJob::recover(const std::list<RecoveryTarget>& targets) {
    RecoveryManager manager(identity_, sourceIdentity_, jobID_, this, status_.startTime);
    if (chunkSource_)
        manager.setChunkSource(chunkSource_);
    manager.recoverFiles(targets);
}

void RecoverySubsystem::RecoveryJob::restoreList() {
    Poco::Data::Session session = data::getBackupSession(sourceIdentity_);
    data::FileInfoStore files(&session);
    const bool destinationGiven = !request_.destinationDirectory.empty();
    std::list<RecoveryTarget> targets;
    for (const RestoreFileItem& item : request_.fileList) {
        data::FileInfo entry;
        if (!files.getFileInfo(item.fileInfoGUID, entry) || !entry.isValid()) {
            logTrace("Failed to retrieve fileInfo for " + item.fileInfoGUID);
            continue;
        }
        std::string dest = destinationGiven ? request_.destinationDirectory : entry.sourcePath;
        if (isFileOrLink(entry)) {
            if (!isRestorable(entry, request_.skipFiles))
                continue;
            if (!destinationGiven) {
                // The folder it was backed up from: its path without its own name.
                const std::string suffix = "/" + entry.name;
                if (entry.name.empty() || dest.size() < suffix.size() ||
                    dest.compare(dest.size() - suffix.size(), suffix.size(), suffix) != 0) {
                    logTrace("Building destination path error: " + entry.name + " not found in " + dest);
                    continue;
                }
                dest.resize(dest.size() - entry.name.size());
            }
            targets.push_back({item.fileInfoGUID, item.versionNum, dest, item.newFileName, request_.overwriteFiles});
        } else if (entry.type == data::FileInfo::Folder) {
            const std::string folder = destinationGiven ? asFolder(dest) + entry.name : dest;
            collectChildFiles(entry, targets, files, folder, request_.overwriteFiles, request_.skipFiles);
        } else {
            logTypeProblem(entry);
        }
    }
    session.close();
    if (targets.empty()) {
        fail();
        return;
    }
    recover(targets);
}

void RecoverySubsystem::RecoveryJob::restorePointInTime() {
    Poco::Data::Session session = data::getBackupSession(sourceIdentity_);
    data::FileInfoStore files(&session);
    const PointInTimeRestoreRequest& request = pointInTimeRequest_;
    const bool destinationGiven = !request.destinationDirectory.empty();
    data::FileInfo folder;
    if (!files.getFileInfo(request.fileInfoGUID, folder) || !folder.isValid()) {
        logTrace("Failed to retrieve fileInfo for " + request.fileInfoGUID);
        fail();
        return;
    }
    if (folder.type != data::FileInfo::Folder) {
        logTrace("Cannot perform point in time restore for non directory, fileInfoGUID = " + request.fileInfoGUID);
        fail();
        return;
    }
    const std::string folderPath =
        destinationGiven ? asFolder(request.destinationDirectory) + folder.name : folder.sourcePath;
    std::list<RecoveryTarget> targets;
    collectChildFilesAsOf(folder, targets, files, session, folderPath, request.overwriteFiles,
                          request.latestVersionOnDate);
    if (targets.empty()) {
        data::EventLogStore(&session).addEvent(data::EventLogEntry::kNothingToRestoreEvent, "%s",
                                               "Restore operation complete: no files to restore at given date.");
        fail();
        return;
    }
    session.close();
    recover(targets);
}

} // namespace zarv
