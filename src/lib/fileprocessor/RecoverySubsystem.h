#pragma once

#include "fileprocessor/RecoveryManager.h"

#include "datastore/FileInfoStore.h"
#include "tasks/Task.h"
#include "ui_api/json/JobStatus.h"
#include "ui_api/json/RestoreRequest.h"
#include "utils/Identifiers.h"

#include <Poco/Util/Subsystem.h>
#include <boost/signals2/connection.hpp>

#include <list>
#include <map>
#include <mutex>
#include <string>

namespace zarv {

// Starts, tracks and cancels the restore jobs, by job id.
class RecoverySubsystem : public Poco::Util::Subsystem {
public:
    // One restore, run by the task queue: turns its request into restore
    // targets by walking the source identity's catalog and hands them to the
    // recovery manager.
    class RecoveryJob : public Task {
    public:
        using Ptr = boost::shared_ptr<RecoveryJob>;

        RecoveryJob(const VRIdentifier& identity, const VRIdentifier& sourceIdentity, const std::string& jobID,
                    const RestoreRequest& request);
        RecoveryJob(const VRIdentifier& identity, const std::string& jobID, const PointInTimeRestoreRequest& request);

        void execute() override;
        void publishStatus();

        const VRIdentifier& identity() const { return identity_; }
        const std::string& jobID() const { return jobID_; }
        // In place of the storage service's chunk download (set before the job runs).
        void setChunkSource(RestoreChunkSource source) { chunkSource_ = std::move(source); }

    private:
        void restoreList();
        void restorePointInTime();
        void fail();
        void recover(RestorePlan plan);

        VRIdentifier identity_;
        VRIdentifier sourceIdentity_;
        std::string jobID_;
        bool pointInTime_ = false;
        PointInTimeRestoreRequest pointInTimeRequest_;
        RestoreRequest request_;
        backup::RestoreJobStatus status_;
        RestoreChunkSource chunkSource_;
    };

    RecoverySubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    // False, creating nothing, for an empty list or folder id, an unsafe
    // destination or new name, no destination for another user's catalog, or
    // no task queue.
    bool startRecovery(const VRIdentifier& identity, const VRIdentifier& sourceIdentity, const RestoreRequest& request,
                       std::string& jobID);
    bool startPointInTimeRecovery(const VRIdentifier& identity, const PointInTimeRestoreRequest& request,
                                  std::string& jobID);
    // Cancels the job of that id only when the requester started it.
    void cancelRecovery(const VRIdentifier& requester, const std::string& jobID);

    void onVaultringRemoved(const VRIdentifier& identity);
    void onJobStateChanged(Task::Ptr task, Task::TaskState state);

    // In place of the storage service's chunk download for the jobs started from now on.
    void setChunkSource(RestoreChunkSource source);

protected:
    ~RecoverySubsystem() override;

private:
    bool start(const RecoveryJob::Ptr& job);

    std::map<std::string, RecoveryJob::Ptr> jobs_;
    std::mutex lock_;
    RestoreChunkSource chunkSource_;
    boost::signals2::connection vaultringRemovedConnection_;
};

// Without a destination the paths come from the source catalog: only the
// requester's own catalogs (their user id, any machine) may be restored so.
bool mayRestoreWithDestination(const VRIdentifier& requester, const VRIdentifier& source,
                               const std::string& destinationDirectory);

// Adds the restore targets below a catalog entry (depth first), each with
// the root its writes stay below: a file or link as itself, a folder's
// children in its folder, an empty folder as a target of its own so it is
// recreated; every folder walked goes to the plan's folders. Of a live
// child and a deleted one of one name, only the live one is taken; a folder
// row met again (its own ancestor) is not walked again.
void collectChildFiles(const data::FileInfo& entry, RestorePlan& plan, data::FileInfoStore& files,
                       const std::string& folderPath, const std::string& root, bool overwriteFiles,
                       const std::vector<std::string>& skipFiles);
// As collectChildFiles, each file with its newest stored version at the
// moment; files without one and empty folders are left out, and only the
// folders holding a target go to the plan's folders. Of children of one
// name, only the one changed last before the moment is taken.
void collectChildFilesAsOf(const data::FileInfo& entry, RestorePlan& plan, data::FileInfoStore& files,
                           Poco::Data::Session& session, const std::string& folderPath, const std::string& root,
                           bool overwriteFiles, const Poco::DateTime& moment);

} // namespace zarv
