#include "fileprocessor/RecoverySubsystem.h"
#include "fileprocessor/IdentityJobs.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/EventLogStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "tasks/TaskQueue.h"
#include "utils/FreedMemory.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/Stopwatch.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>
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

// The newest stored (status 2) version of a file's versions whose storing
// moment is at or before the given one, in whole seconds; of two stored at one
// moment, the higher number.
std::optional<data::StoredFileVersion> versionAsOf(const std::vector<const data::StoredFileVersion*>& versions,
                                                   const Poco::DateTime& moment) {
    const auto limit = moment.timestamp().epochTime();
    const data::StoredFileVersion* chosen = nullptr;
    for (const data::StoredFileVersion* version : versions) {
        if (version->status != data::StoredFileVersion::StatusStored ||
            version->origDateStored.timestamp().epochTime() > limit)
            continue;
        if (!chosen || version->origDateStored > chosen->origDateStored ||
            (version->origDateStored == chosen->origDateStored && version->versionNumber > chosen->versionNumber))
            chosen = version;
    }
    return chosen ? std::optional<data::StoredFileVersion>(*chosen) : std::nullopt;
}

// The versions of the folder's files and links, by file, read in one go;
// false when the store fails.
bool versionsOfChildren(Poco::Data::Session& session, const data::FileInfoStore::FileInfoList& children,
                        data::StoredFileVersionStore::VersionList& rows,
                        std::unordered_map<std::string, std::vector<const data::StoredFileVersion*>>& byFile) {
    std::vector<std::string> ids;
    for (const data::FileInfo& child : children)
        if (isFileOrLink(child))
            ids.push_back(child.fileInfoGUID);
    if (ids.empty())
        return true;
    if (!data::StoredFileVersionStore(&session).getVersionsOfFiles(ids, rows))
        return false;
    for (const data::StoredFileVersion& version : rows)
        byFile[version.fileInfoGUID].push_back(&version);
    return true;
}

// The folder that holds the path (a folder path may end in '/').
std::string parentOf(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
}

// What a target restores of an entry: the version number (0 = the newest
// stored), the folder, a new name (empty = the catalog's) and whether it
// replaces what is there.
struct TargetChoice {
    std::int32_t versionNum;
    SharedText folder;
    std::string newName;
    bool overwrite;
};

RestoreTarget targetOf(const data::FileInfo& entry, const TargetChoice& choice, const SharedText& root) {
    return {entry.fileInfoGUID, choice.versionNum, choice.overwrite, entry.type, choice.folder, root, choice.newName,
            entry.name};
}

RestoreFolder folderOf(const data::FileInfo& entry, const std::string& folderPath, const SharedText& root) {
    return {folderPath, root, static_cast<std::uint64_t>(entry.permissions), entry.lastModifiedDate};
}

constexpr std::int32_t kGoneFromDisk = 2; // a row's status once its entry left the disk

// The folder rows one walk has entered. Each row has one parent, so a row
// met twice is its own ancestor: a crafted or damaged catalog that would
// otherwise be walked without end.
class WalkedFolders {
public:
    bool enter(const data::FileInfo& folder) {
        if (walked_.insert(folder.fileInfoGUID).second)
            return true;
        logTrace("Folder is its own ancestor in the catalog, not walked again: " + folder.fileInfoGUID);
        return false;
    }

private:
    std::unordered_set<std::string> walked_;
};

// Where a live child and a child gone from disk share a name, the folder
// holds the live one now: the other is left out.
void dropReplacedChildren(data::FileInfoStore::FileInfoList& children) {
    std::unordered_set<std::string> liveNames;
    for (const data::FileInfo& child : children)
        if (child.status != kGoneFromDisk)
            liveNames.insert(child.name);
    children.remove_if([&](const data::FileInfo& child) {
        if (child.status != kGoneFromDisk || liveNames.count(child.name) == 0)
            return false;
        logTrace("Skipping deleted entry, fileInfo = " + child.fileInfoGUID + ": a live entry holds its name " +
                 child.name);
        return true;
    });
}

// What a point-in-time walk found below one entry, in walk order, and the
// newest version date (whole seconds) among its targets.
struct FoundAsOf {
    std::list<RestoreTarget> targets;
    std::list<RestoreFolder> folders;
    std::time_t newest = 0;

    void add(FoundAsOf& below) {
        targets.splice(targets.end(), below.targets);
        folders.splice(folders.end(), below.folders);
        newest = std::max(newest, below.newest);
    }
};

// A folder a point-in-time walk is in: its children, what each gave, and
// the next child to walk.
struct FolderInWalk {
    data::FileInfo entry;
    std::string folderPath;
    std::vector<data::FileInfo> children;
    std::vector<FoundAsOf> below;
    std::size_t next = 0;
};

// Which of two children of one name was there at the moment: the one
// changed last before it; at the same second, the one still on disk.
bool thereRatherThan(const data::FileInfo& child, const FoundAsOf& found, const data::FileInfo& other,
                     const FoundAsOf& otherFound) {
    if (found.newest != otherFound.newest)
        return found.newest > otherFound.newest;
    return child.status != kGoneFromDisk && other.status == kGoneFromDisk;
}

// One point-in-time walk: depth first on a stack of its own, as the list walk.
class AsOfWalk {
public:
    AsOfWalk(data::FileInfoStore& files, Poco::Data::Session& session, const std::string& root, bool overwriteFiles,
             const Poco::DateTime& moment)
        : files_(files), session_(session), root_(sharedText(root)), overwriteFiles_(overwriteFiles),
          moment_(moment) {}

    FoundAsOf collect(const data::FileInfo& top, const std::string& topPath) {
        FoundAsOf found;
        if (!enter(top, topPath))
            return found;
        for (;;) {
            FolderInWalk& folder = walking_.back();
            while (folder.next < folder.children.size() && isFileOrLink(folder.children[folder.next]))
                ++folder.next;
            if (folder.next < folder.children.size()) {
                const data::FileInfo child = folder.children[folder.next++];
                enter(child, childFolder(folder.folderPath, child)); // `folder` may move
                continue;
            }
            FoundAsOf done = leave(folder);
            walking_.pop_back();
            if (walking_.empty())
                return done;
            FolderInWalk& parent = walking_.back();
            parent.below[parent.next - 1] = std::move(done);
        }
    }

private:
    // Reads a folder's children and takes its files' versions at the
    // moment; false, logged, for a folder walked already, another type or a
    // failed read.
    bool enter(const data::FileInfo& entry, const std::string& folderPath) {
        if (entry.type == data::FileInfo::Folder && !walked_.enter(entry))
            return false;
        data::FileInfoStore::FileInfoList children;
        if (!childrenOf(entry, files_, children))
            return false;
        FolderInWalk folder{entry, folderPath, {children.begin(), children.end()}, {}, 0};
        folder.below.resize(folder.children.size());
        data::StoredFileVersionStore::VersionList versionRows;
        std::unordered_map<std::string, std::vector<const data::StoredFileVersion*>> versions;
        const bool versionsRead = versionsOfChildren(session_, children, versionRows, versions);
        const SharedText filesFolder = sharedText(asFolder(folderPath));
        for (std::size_t i = 0; i < folder.children.size(); ++i) {
            const data::FileInfo& child = folder.children[i];
            if (!isFileOrLink(child))
                continue;
            if (!versionsRead) {
                logTrace("Failed to retrieve version for " + child.fileInfoGUID);
                continue;
            }
            if (const auto version = versionAsOf(versions[child.fileInfoGUID], moment_)) {
                folder.below[i].targets.push_back(
                    targetOf(child, {version->versionNumber, filesFolder, "", overwriteFiles_}, root_));
                folder.below[i].newest = version->origDateStored.timestamp().epochTime();
            }
        }
        walking_.push_back(std::move(folder));
        return true;
    }

    // What a walked folder gives: itself when anything below it does, and
    // of its children of one name only the one there at the moment, so that
    // no two are written to one place.
    FoundAsOf leave(FolderInWalk& folder) {
        FoundAsOf found;
        std::unordered_map<std::string, std::size_t> chosen;
        for (std::size_t i = 0; i < folder.children.size(); ++i) {
            if (folder.below[i].targets.empty())
                continue;
            const auto [held, fresh] = chosen.emplace(folder.children[i].name, i);
            if (!fresh && thereRatherThan(folder.children[i], folder.below[i], folder.children[held->second],
                                          folder.below[held->second]))
                held->second = i;
        }
        if (chosen.empty())
            return found;
        found.folders.push_back(folderOf(folder.entry, folder.folderPath, root_));
        for (std::size_t i = 0; i < folder.children.size(); ++i) {
            if (folder.below[i].targets.empty())
                continue;
            if (chosen[folder.children[i].name] == i)
                found.add(folder.below[i]);
            else
                logTrace("Skipping entry, fileInfo = " + folder.children[i].fileInfoGUID +
                         ": another entry held its name at the moment: " + folder.children[i].name);
        }
        return found;
    }

    data::FileInfoStore& files_;
    Poco::Data::Session& session_;
    const SharedText root_;
    bool overwriteFiles_;
    const Poco::DateTime& moment_;
    WalkedFolders walked_;
    std::vector<FolderInWalk> walking_; // the folders on the path, the deepest last
};

} // namespace

// Depth first, children in store order, on a stack of its own: a catalog's
// depth is not bounded by the thread's stack.
void collectChildFiles(const data::FileInfo& top, RestorePlan& plan, data::FileInfoStore& files,
                       const std::string& topPath, const std::string& root, bool overwriteFiles,
                       const std::vector<std::string>& skipFiles) {
    WalkedFolders walked;
    const SharedText sharedRoot = sharedText(root);
    // A file's path is the folder it goes into, shared by the folder's files;
    // a folder's is its own.
    const auto pathFor = [](const data::FileInfo& entry, const std::string& folderPath) {
        return sharedText(isFileOrLink(entry) ? asFolder(folderPath) : folderPath);
    };
    std::vector<std::pair<data::FileInfo, SharedText>> pending{{top, pathFor(top, topPath)}};
    while (!pending.empty()) {
        const auto [entry, path] = std::move(pending.back());
        pending.pop_back();
        if (isFileOrLink(entry)) {
            if (isRestorable(entry, skipFiles))
                plan.targets.push_back(targetOf(entry, {0, path, "", overwriteFiles}, sharedRoot));
            continue;
        }
        const std::string& folderPath = *path;
        if (entry.type == data::FileInfo::Folder && !walked.enter(entry))
            continue;
        data::FileInfoStore::FileInfoList children;
        if (!childrenOf(entry, files, children))
            continue;
        plan.folders.push_back(folderOf(entry, folderPath, sharedRoot));
        if (children.empty()) {
            plan.targets.push_back(
                targetOf(entry, {0, sharedText(asFolder(parentOf(folderPath))), "", overwriteFiles}, sharedRoot));
            continue;
        }
        dropReplacedChildren(children);
        const SharedText filesFolder = sharedText(asFolder(folderPath));
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.emplace_back(*child, isFileOrLink(*child) ? filesFolder : sharedText(childFolder(folderPath, *child)));
    }
}

void collectChildFilesAsOf(const data::FileInfo& entry, RestorePlan& plan, data::FileInfoStore& files,
                           Poco::Data::Session& session, const std::string& folderPath, const std::string& root,
                           bool overwriteFiles, const Poco::DateTime& moment) {
    FoundAsOf found = AsOfWalk(files, session, root, overwriteFiles, moment).collect(entry, folderPath);
    for (; !found.targets.empty(); found.targets.pop_front())
        plan.targets.push_back(found.targets.front());
    plan.folders.insert(plan.folders.end(), std::make_move_iterator(found.folders.begin()),
                        std::make_move_iterator(found.folders.end()));
}

bool mayRestoreWithDestination(const VRIdentifier& requester, const VRIdentifier& source,
                               const std::string& destinationDirectory) {
    return !destinationDirectory.empty() || requester.userID == source.userID;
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
    if (request.fileList.empty() || !hasSafeRestorePaths(request) ||
        !mayRestoreWithDestination(identity, sourceIdentity, request.destinationDirectory))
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

void RecoverySubsystem::RecoveryJob::recover(RestorePlan plan) {
    {
        RecoveryManager manager(identity_, sourceIdentity_, jobID_, this, status_.startTime);
        if (chunkSource_)
            manager.setChunkSource(chunkSource_);
        manager.recoverFiles(plan);
    }
    plan = RestorePlan();
    // What the plan and the run's workers freed stays with the allocator's
    // arenas otherwise (a restore of many small files holds every target at
    // once), and the agent outlives the job: the next job, on another thread,
    // would take fresh pages beside them.
    returnFreedMemory();
}

void RecoverySubsystem::RecoveryJob::restoreList() {
    Poco::Stopwatch planWatch;
    planWatch.start();
    Poco::Data::Session session = data::getBackupSession(sourceIdentity_);
    data::FileInfoStore files(&session);
    const bool destinationGiven = !request_.destinationDirectory.empty();
    RestorePlan plan;
    std::vector<std::string> ids;
    for (const RestoreFileItem& item : request_.fileList)
        ids.push_back(item.fileInfoGUID);
    data::FileInfoStore::FileInfoList entries;
    if (!files.getFileInfos(ids, entries))
        logTrace("Failed to retrieve the restore's file rows: " + files.getLastError());
    std::unordered_map<std::string, const data::FileInfo*> entryOf;
    for (const data::FileInfo& entry : entries)
        entryOf.emplace(entry.fileInfoGUID, &entry);
    for (const RestoreFileItem& item : request_.fileList) {
        const auto found = entryOf.find(item.fileInfoGUID);
        if (found == entryOf.end() || !found->second->isValid()) {
            logTrace("Failed to retrieve fileInfo for " + item.fileInfoGUID);
            continue;
        }
        const data::FileInfo& entry = *found->second;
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
            const SharedText folder = sharedText(dest);
            plan.targets.push_back(targetOf(entry, {item.versionNum, folder, item.newFileName, request_.overwriteFiles}, folder));
        } else if (entry.type == data::FileInfo::Folder) {
            const std::string folder = destinationGiven ? asFolder(dest) + entry.name : dest;
            const std::string root = destinationGiven ? dest : parentOf(folder);
            collectChildFiles(entry, plan, files, folder, root, request_.overwriteFiles, request_.skipFiles);
        } else {
            logTypeProblem(entry);
        }
    }
    session.close();
    logTrace("restore plan: " + std::to_string(plan.targets.size()) + " targets, " +
             std::to_string(plan.folders.size()) + " folders, built in " + std::to_string(planWatch.elapsed() / 1000) +
             " ms");
    if (plan.targets.empty() && plan.folders.empty()) {
        fail();
        return;
    }
    recover(std::move(plan));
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
    const std::string root = destinationGiven ? request.destinationDirectory : parentOf(folderPath);
    RestorePlan plan;
    collectChildFilesAsOf(folder, plan, files, session, folderPath, root, request.overwriteFiles,
                          request.latestVersionOnDate);
    if (plan.targets.empty()) {
        data::EventLogStore(&session).addEvent(data::EventLogEntry::kNothingToRestoreEvent, "%s",
                                               "Restore operation complete: no files to restore at given date.");
        fail();
        return;
    }
    session.close();
    recover(std::move(plan));
}

} // namespace zarv
