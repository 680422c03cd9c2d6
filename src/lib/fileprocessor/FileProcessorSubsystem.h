#pragma once

#include "platform/SocketInterrupter.h"
#include "tasks/BackupJobControl.h"
#include "tasks/Task.h"
#include "ui_api/json/JobStatus.h"
#include "utils/Identifiers.h"

#include <Poco/Util/Subsystem.h>
#include <boost/signals2/connection.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarv {

namespace data {
class BackupPlan;
}

// Starts, cancels and tracks the backup jobs of the plans: at most one job per
// identity and plan is queued or running at a time.
//
// Lock order: the map lock is taken before the task queue's lock (a job is
// queued under it), and a task's state lock before the map lock (the state
// slot). Nothing else calls into a task or the queue while holding it.
class FileProcessorSubsystem : public Poco::Util::Subsystem, public BackupJobControl {
public:
    // The backup job of one plan of one identity, run by the task queue.
    class FileProcessorJob : public Task {
    public:
        using Ptr = boost::shared_ptr<FileProcessorJob>;

        FileProcessorJob(const VRIdentifier& identity, const std::string& planGUID);

        void execute() override;
        // Cancels the task, shows it cancelled, cuts its upload in flight
        // short, then deletes the job's catalog rows (on the caller's thread).
        // The job's own end (its files under way given up, its last rows and
        // summary written) may take a while longer.
        void cancel() override;

        // Set before the job is queued. leaveSlot runs once, right before the
        // job's end status is published; planRun is held while the job runs,
        // so a job started once the slot is free waits for this one's end.
        void setSlot(std::function<void()> leaveSlot, std::shared_ptr<std::mutex> planRun);

        const VRIdentifier& identity() const { return identity_; }
        const std::string& planGUID() const { return planGUID_; }

    private:
        void runJob();
        std::string jobID() const;
        void leaveSlot();
        // Publishes the job's status, until an end status (3, 4 or 5) has
        // been: the first end leaves the slot and is the last status shown
        // (published again after a status another thread published meanwhile).
        void show(const backup::BackupJobStatus& status);

        VRIdentifier identity_;
        std::string planGUID_;
        mutable std::mutex jobIDLock_;
        std::string jobID_; // empty until the job's rows exist
        platform::SocketInterrupter interrupter_;
        std::function<void()> leaveSlot_;
        std::once_flag slotLeft_;
        std::shared_ptr<std::mutex> planRun_;
        std::mutex endLock_;
        std::optional<backup::BackupJobStatus> shownEnd_;
    };

    FileProcessorSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    static std::string makeBackupJobKey(const VRIdentifier& identity, const std::string& planGUID);

    bool startJob(const VRIdentifier& identity, const std::string& planGUID) override;
    // True when a job of that plan exists (its cancel was requested).
    bool cancelJob(const VRIdentifier& identity, const std::string& planGUID);
    bool isJobActive(const VRIdentifier& identity, const std::string& planGUID) override;
    FileProcessorJob::Ptr findJob(const VRIdentifier& identity, const std::string& planGUID);

    void onBackupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan);
    void onVaultringRemoved(const VRIdentifier& identity);
    void onJobStateChanged(Task::Ptr task, Task::TaskState state);
    // Removes the job from the active jobs, unless another job holds its place already.
    void removeJob(const FileProcessorJob& job);

protected:
    ~FileProcessorSubsystem() override;

private:
    std::map<std::string, FileProcessorJob::Ptr> jobs_;
    std::map<std::string, std::shared_ptr<std::mutex>> planRuns_; // by job key
    std::recursive_mutex lock_;
    boost::signals2::connection vaultringRemovedConnection_;
    boost::signals2::connection backupPlanModifiedConnection_;
};

// Removes what a crash left in the agent's private temporary folder.
void removeLeftoverTemporaryFiles();

} // namespace zarv
