/*
 * Prunes stored file versions, either for a whole identity or for one file. The scheduler reaches
 * the first through the registered creator, whose tasks call enforcePolicy. A newly stored version
 * reaches the second through the notification, which prunes at once on the notifying thread, using
 * that thread's SingleFilePruningRun if one is open and a temporary task otherwise.
 * queueSingleFileVersionPolicyTask sends the same single-file work through the task queue instead.
 */
#include "tasks/VersionPolicyMaintenanceTask.h"

#include "tasks/MaintenanceStartup.h"
#include "tasks/TaskQueue.h"
#include "tasks/TaskSchedulerQueue.h"
#include "tasks/VersionPolicyManager.h"
#include "utils/NotificationCenter.h"

#include <boost/make_shared.hpp>

namespace zarv::backup::tasks {

namespace {

const char* const kDisplayName = "VersionPolicyMaintenance";

} // namespace

VersionPolicyMaintenanceTask::VersionPolicyMaintenanceTask(const std::string& name, const VRIdentifier& identity)
    : Task(name, VersionPolicy), identity_(identity), singleFile_(false) {
    applySchedulingPolicy();
}

VersionPolicyMaintenanceTask::VersionPolicyMaintenanceTask(const std::string& name, const VRIdentifier& identity,
                                                           const data::FileInfo& file)
    : Task(name, VersionPolicySingleFile), identity_(identity), file_(file), singleFile_(true) {
    applySchedulingPolicy();
}

void VersionPolicyMaintenanceTask::execute() {
    // A task cancelled or suspended before it starts leaves without creating a manager.
    if (state() == Cancelling || state() == Suspending)
        return;
    versionpolicy::VersionPolicyManager manager(*this);
    if (singleFile_)
        manager.pruneFileVersions(identity_, file_);
    else
        manager.enforcePolicy(identity_);
}

// A whole-identity task conflicts with any task of this class for its identity. A single-file task
// compares file GUIDs, so this check lets two files of one identity be pruned side by side. Null
// and other task classes fail the cast and do not conflict.
bool VersionPolicyMaintenanceTask::conflictsWith(Ptr other) {
    const auto* that = dynamic_cast<const VersionPolicyMaintenanceTask*>(other.get());
    if (!that || !(identity_ == that->identity_))
        return false;
    return !singleFile_ || file_.fileInfoGUID == that->file_.fileInfoGUID;
}

boost::shared_ptr<Task> VersionPolicyMaintenanceTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<VersionPolicyMaintenanceTask>(getName() + "-" + identity.vaultringID.toString(),
                                                            identity);
}

VersionPolicyMaintenanceNotification::VersionPolicyMaintenanceNotification() {
    // The handler captures this, so the object must stay at its address while connected. Without a
    // notification center it stays unconnected for its whole life.
    if (auto center = getBackupNotificationCenter())
        connection_ = center->fileVersionStored.connect(
            [this](const VRIdentifier& identity, const data::FileInfo& file) { onNewFileVersion(identity, file); });
}

// Ends the subscription before the object goes, as the handler would otherwise call into a
// destroyed one.
VersionPolicyMaintenanceNotification::~VersionPolicyMaintenanceNotification() {
    if (connection_.connected())
        connection_.disconnect();
}

namespace {

// The innermost open run of this thread; runs opened on other threads are not seen.
thread_local SingleFilePruningRun* currentPruningRun = nullptr;

} // namespace

// The task is never executed here; it exists because the manager needs one to work for. The
// enclosing run is saved before this one takes its place, which lets runs nest.
SingleFilePruningRun::SingleFilePruningRun()
    : task_("VPMaint-NewFile", VRIdentifier(), data::FileInfo()), manager_(task_), outer_(currentPruningRun) {
    currentPruningRun = this;
}

// Runs must end on the thread that opened them and in reverse order, or the pointer would lead to
// a run that no longer exists.
SingleFilePruningRun::~SingleFilePruningRun() {
    currentPruningRun = outer_;
}

SingleFilePruningRun* SingleFilePruningRun::current() {
    return currentPruningRun;
}

void SingleFilePruningRun::prune(const VRIdentifier& identity, const data::FileInfo& file) {
    manager_.pruneFileVersions(identity, file);
}

// Hands over copies of the GUIDs, so the caller's file list need not outlive the call.
void SingleFilePruningRun::expect(const VRIdentifier& identity, const std::vector<data::FileInfo>& files) {
    std::vector<std::string> guids;
    guids.reserve(files.size());
    for (const data::FileInfo& file : files)
        guids.push_back(file.fileInfoGUID);
    manager_.expectFiles(identity, std::move(guids));
}

void VersionPolicyMaintenanceNotification::onNewFileVersion(const VRIdentifier& identity,
                                                            const data::FileInfo& file) {
    // An open run lets many stored files share one manager instead of building a task and manager
    // for each.
    if (SingleFilePruningRun* run = SingleFilePruningRun::current()) {
        run->prune(identity, file);
        return;
    }
    // Never queued: it runs inside the backup job that stored the version.
    VersionPolicyMaintenanceTask task(
        "VPMaint-NewFile-" + identity.vaultringID.toString() + "-" + file.fileInfoGUID, identity, file);
    task.execute();
}

void registerVersionPolicyMaintenanceTask() {
    // The numbers are frequency 0, first-run delay 3, window start 0 and window length 0: by
    // default the first run comes three minutes after registration at the earliest, and the window
    // opens at local midnight. Registry keys such as "vpmainttask-frequency" override them.
    auto templateItem = boost::make_shared<TaskSchedulerTemplateQueueItem>("vpmainttask", kDisplayName, 0, 3, 0, 0,
                                                                          false, 0, 0);
    TaskSchedulerQueue::instance().addTemplateTaskScheduleItem(
        templateItem, boost::make_shared<VersionPolicyMaintenanceTaskCreator>(kDisplayName));
}

void queueSingleFileVersionPolicyTask(const VRIdentifier& identity, const data::FileInfo& file) {
    auto task = boost::make_shared<VersionPolicyMaintenanceTask>(
        std::string(kDisplayName) + "-" + identity.vaultringID.toString() + "-" + file.fileInfoGUID, identity, file);
    // A request is dropped when the queue already counts this task as waiting or running, so
    // repeated requests do not pile up.
    if (!TaskQueue::instance().isQueuedOrRunning(task))
        TaskQueue::instance().queue(task);
}

} // namespace zarv::backup::tasks
