#pragma once

#include "datastore/FileInfoStore.h"
#include "tasks/Task.h"
#include "tasks/TaskSchedulerTaskCreator.h"
#include "tasks/VersionPolicyManager.h"
#include "utils/Identifiers.h"

#include <boost/signals2/connection.hpp>

#include <string>

namespace zarv::backup::tasks {

// Prunes the versions of every plain file of an identity (whole-pool task,
// type 0) or of one file (single-file task, type 1).
class VersionPolicyMaintenanceTask : public Task {
public:
    VersionPolicyMaintenanceTask(const std::string& name, const VRIdentifier& identity);
    VersionPolicyMaintenanceTask(const std::string& name, const VRIdentifier& identity, const data::FileInfo& file);

    void execute() override;
    // Same identity, and for a single-file task the same file.
    bool conflictsWith(Ptr other) override;

    const VRIdentifier& identity() const { return identity_; }
    bool isSingleFile() const { return singleFile_; }

private:
    VRIdentifier identity_;
    data::FileInfo file_;
    bool singleFile_;
};

class VersionPolicyMaintenanceTaskCreator final : public TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;

    // "VersionPolicyMaintenance-<pool id>", a whole-pool task.
    boost::shared_ptr<Task> createTask(const VRIdentifier& identity) override;
};

// Prunes a file on the emitting thread each time a version of it is stored,
// while this object lives.
class VersionPolicyMaintenanceNotification {
public:
    VersionPolicyMaintenanceNotification();
    ~VersionPolicyMaintenanceNotification();
    VersionPolicyMaintenanceNotification(const VersionPolicyMaintenanceNotification&) = delete;
    VersionPolicyMaintenanceNotification& operator=(const VersionPolicyMaintenanceNotification&) = delete;

    void onNewFileVersion(const VRIdentifier& identity, const data::FileInfo& file);

private:
    boost::signals2::connection connection_;
};

// While it lives, the pruning that follows each version stored on the thread
// that made it runs as one run of one single-file task: one catalog session,
// and the line on a missing file type once per type id. A backup job holds
// one for its whole run, so pruning costs no task and no session per file.
class SingleFilePruningRun {
public:
    SingleFilePruningRun();
    ~SingleFilePruningRun();
    SingleFilePruningRun(const SingleFilePruningRun&) = delete;
    SingleFilePruningRun& operator=(const SingleFilePruningRun&) = delete;

    // The run on this thread, or null.
    static SingleFilePruningRun* current();
    void prune(const VRIdentifier& identity, const data::FileInfo& file);
    // The files to be pruned next, in this order or another: what they
    // share is read once.
    void expect(const VRIdentifier& identity, const std::vector<data::FileInfo>& files);

private:
    VersionPolicyMaintenanceTask task_;
    versionpolicy::VersionPolicyManager manager_;
    SingleFilePruningRun* outer_;
};

// Queues a single-file task "VersionPolicyMaintenance-<pool id>-<file GUID>"
// unless an equal one is queued or running.
void queueSingleFileVersionPolicyTask(const VRIdentifier& identity, const data::FileInfo& file);

} // namespace zarv::backup::tasks
