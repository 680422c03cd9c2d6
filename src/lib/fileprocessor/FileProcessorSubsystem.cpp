/*
 * Starts, tracks and cancels backup jobs, with at most one tracked job per identity and plan.
 * startJob() checks the vaultring, enters a job in jobs_ and queues it; execute() then takes the
 * plan's mutex, and runJob() creates the job's rows and runs a FileProcessor. Statuses pass
 * through show(), where the first end status wins. The jobs_ entry goes before that end is
 * published, so a successor can be queued while the old job still winds down; the mutex from
 * planRuns_ keeps the two runs apart.
 */
#include "fileprocessor/FileProcessorSubsystem.h"
#include "fileprocessor/IdentityJobs.h"

#include "fileprocessor/FileProcessor.h"
#include "fileprocessor/filechunker/ChunkBytesBudget.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupJobStore.h"
#include "datastore/BackupPlanStore.h"
#include "filemonitor/FileManagementSubsystem.h"
#include "network/VaultringCommands.h"
#include "sqliteutils/SqlitePageCache.h"
#include "tasks/TaskQueue.h"
#include "ui_api/json/JobStatus.h"
#include "utils/FreedMemory.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/Util/Application.h>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <filesystem>
#include <vector>

namespace zarv {

namespace {

using Job = FileProcessorSubsystem::FileProcessorJob;

// The statuses after which show() accepts nothing more for the job.
bool isEnd(std::int32_t status) {
    return status == backup::kJobCancelled || status == backup::kJobCompleted || status == backup::kJobFailed;
}

} // namespace

// Empties the whole private temporary folder, subfolders included, so it must run before any job
// of this process can have files there; initialize() calls it first.
void removeLeftoverTemporaryFiles() {
    const std::string folder = getPrivateTemporaryPath();
    if (folder.empty())
        return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Each entry has its own error code, so one that can't be removed is logged and the rest
        // still go.
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
        if (removeError)
            logTrace("unable to remove temporary file " + entry.path().string() + ": " + removeError.message());
    }
}

FileProcessorSubsystem::FileProcessorSubsystem() = default;

FileProcessorSubsystem::~FileProcessorSubsystem() {
    // The handlers capture this, so they must be cut off even when uninitialize() never ran.
    vaultringRemovedConnection_.disconnect();
    backupPlanModifiedConnection_.disconnect();
}

const char* FileProcessorSubsystem::name() const {
    return "FileProcessor";
}

void FileProcessorSubsystem::initialize(Poco::Util::Application&) {
    removeLeftoverTemporaryFiles();
    if (auto center = getBackupNotificationCenter()) {
        vaultringRemovedConnection_ =
            center->vaultringRemoved.connect([this](const VRIdentifier& identity) { onVaultringRemoved(identity); });
        backupPlanModifiedConnection_ = center->backupPlanModified.connect(
            [this](const VRIdentifier& identity, const data::BackupPlan& plan) { onBackupPlanModified(identity, plan); });
    }
}

void FileProcessorSubsystem::uninitialize() {
    vaultringRemovedConnection_.disconnect();
    backupPlanModifiedConnection_.disconnect();
}

std::string FileProcessorSubsystem::makeBackupJobKey(const VRIdentifier& identity, const std::string& planGUID) {
    return identity.toString() + planGUID;
}

// True means there is nothing to try again, not that a job was queued: a disabled vaultring also
// gives true. False covers a failed listing, an unknown vaultring, a plan whose job is still
// tracked and a missing task queue.
bool FileProcessorSubsystem::startJob(const VRIdentifier& identity, const std::string& planGUID) {
    if (!identity.isLocalID()) {
        logTrace("attempted to start job for non-local vaultring - " + identity.toString() + " for backup plan - " +
                 planGUID);
        return false;
    }
    // The request is sent before lock_ is taken, so a slow answer holds up neither cancels nor
    // lookups.
    network::backup::commands::GetVaultrings listing;
    if (!listing.sendRequest())
        return false;
    const VaultringNameAndID* pool = nullptr;
    for (const VaultringNameAndID& listed : listing.vaultrings)
        if (listed.ID == identity.vaultringID)
            pool = &listed;
    if (!pool) {
        logTrace("can't find vaultring " + identity.vaultringID.toString() + " backup job skipped");
        return false;
    }
    if (!pool->enabled) {
        logTrace("Backup job skipped, vaultring disabled");
        return true;
    }

    // Held from the duplicate check until the job is queued, so two starts of one plan can't both
    // pass. The mutex is recursive because a state change raised on this thread meanwhile may come
    // back through removeJob().
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::string key = makeBackupJobKey(identity, planGUID);
    if (jobs_.count(key)) {
        logTrace("job already active for plan " + planGUID + "- deferring");
        return false;
    }
    auto job = boost::make_shared<FileProcessorJob>(identity, planGUID);
    TaskQueue* queue = nullptr;
    try {
        queue = &TaskQueue::instance();
    } catch (const Poco::Exception&) {
    }
    if (!queue) {
        logTrace("failed to retrieve task queue");
        return false;
    }
    // Entered only once the queue is known to exist; an earlier entry would block the plan after a
    // failed start.
    jobs_[key] = job;
    // The mutex outlives the jobs_ entry and is shared by successive jobs of the plan: a second
    // job started after the first left its slot still waits in execute() for the first to end.
    std::shared_ptr<std::mutex>& planRun = planRuns_[key];
    if (!planRun)
        planRun = std::make_shared<std::mutex>();
    // A raw pointer, because a shared one kept in the job's own callback would keep the job alive
    // for good.
    FileProcessorJob* started = job.get();
    job->setSlot([this, started] { removeJob(*started); }, planRun);
    job->stateChanged.connect([this](Task::Ptr task, Task::TaskState state) { onJobStateChanged(task, state); });
    queue->queue(job);
    return true;
}

bool FileProcessorSubsystem::cancelJob(const VRIdentifier& identity, const std::string& planGUID) {
    // The pointer is copied out under lock_ and cancel() runs without it; the copy keeps the job
    // alive even though cancelling removes it from jobs_.
    FileProcessorJob::Ptr job = findJob(identity, planGUID);
    if (!job)
        return false;
    job->cancel();
    return true;
}

bool FileProcessorSubsystem::isJobActive(const VRIdentifier& identity, const std::string& planGUID) {
    FileProcessorJob::Ptr job = findJob(identity, planGUID);
    // A job that has left its slot is no longer found and counts as inactive, even while its
    // thread is still finishing.
    return job && job->state() != Task::Finished;
}

FileProcessorSubsystem::FileProcessorJob::Ptr FileProcessorSubsystem::findJob(const VRIdentifier& identity,
                                                                              const std::string& planGUID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = jobs_.find(makeBackupJobKey(identity, planGUID));
    return found == jobs_.end() ? FileProcessorJob::Ptr() : found->second;
}

void FileProcessorSubsystem::onBackupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan) {
    cancelJob(identity, plan.backupPlanGUID);
}

void FileProcessorSubsystem::onVaultringRemoved(const VRIdentifier& identity) {
    cancelJobsOfIdentity(jobs_, lock_, identity);
}

void FileProcessorSubsystem::onJobStateChanged(Task::Ptr task, Task::TaskState state) {
    if (state != Task::Finished)
        return;
    auto job = boost::dynamic_pointer_cast<FileProcessorJob>(task);
    if (job)
        removeJob(*job);
}

void FileProcessorSubsystem::removeJob(const FileProcessorJob& job) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = jobs_.find(makeBackupJobKey(job.identity(), job.planGUID()));
    // Compares the object as well as the key. A job is removed when it leaves its slot and again
    // when it finishes; by the second time the key may belong to a successor, which must stay.
    if (found != jobs_.end() && found->second.get() == &job)
        jobs_.erase(found);
}

FileProcessorSubsystem::FileProcessorJob::FileProcessorJob(const VRIdentifier& identity, const std::string& planGUID)
    : Task(Task::BackupJob), identity_(identity), planGUID_(planGUID) {
    setName("BackupJob-" + identity.vaultringID.toString() + "-" + planGUID);
    setPreemptTypes({Task::VersionPolicy, Task::VersionPolicySingleFile});
}

std::string FileProcessorSubsystem::FileProcessorJob::jobID() const {
    std::lock_guard<std::mutex> lock(jobIDLock_);
    return jobID_;
}

void FileProcessorSubsystem::FileProcessorJob::setSlot(std::function<void()> leaveSlot,
                                                       std::shared_ptr<std::mutex> planRun) {
    // Must be called before the job is queued, since execute() and leaveSlot() read these fields
    // without a lock.
    leaveSlot_ = std::move(leaveSlot);
    planRun_ = std::move(planRun);
}

void FileProcessorSubsystem::FileProcessorJob::leaveSlot() {
    // Reached from the processor's ending callback and from show(), possibly on a cancelling
    // thread at the same moment; the slot is given up once.
    std::call_once(slotLeft_, [this] {
        if (leaveSlot_)
            leaveSlot_();
    });
}

void FileProcessorSubsystem::FileProcessorJob::execute() {
    std::unique_lock<std::mutex> serial;
    // Declared before the memory guard and so released after it: the next run of the plan starts
    // only once this one's memory has been handed back, also when runJob() throws.
    if (planRun_)
        serial = std::unique_lock<std::mutex>(*planRun_);
    // The chunk buffers kept for the job's next chunks, and what the workers
    // freed into the allocator's arenas, go back once the job ends: the agent
    // outlives it.
    struct ChunkMemoryReturned {
        ~ChunkMemoryReturned() {
            ChunkBytesBudget::shared().releaseKept();
            returnFreedMemory();
        }
    } chunkMemoryReturned;
    runJob();
}

void FileProcessorSubsystem::FileProcessorJob::runJob() {
    // Taken after the wait for the plan's mutex, so time spent behind an earlier run doesn't use
    // up the monitor's limit.
    const auto started = std::chrono::steady_clock::now();
    Poco::Data::Session session = data::getBackupSession(identity_);
    data::BackupPlan plan;
    // Nothing has been shown as queued yet, so these first returns need no end status.
    if (!data::BackupPlanStore(&session).getBackupPlan(planGUID_, plan) || !plan.isValid()) {
        if (state() != Cancelling)
            logTrace("Failed to start backup job, backup plan '" + planGUID_ + "' not found");
        return;
    }
    auto center = getBackupNotificationCenter();
    if (!center) {
        if (state() != Cancelling)
            logTrace("Failed to get notification center.");
        return;
    }
    backup::BackupJobStatus status;
    status.backupPlanGUID = plan.backupPlanGUID;
    status.backupPlanName = plan.name;
    status.vaultringGUID = identity_.vaultringID;
    status.status = backup::kJobQueued;
    show(status);

    // Past the queued status nothing may leave the job shown running: a
    // failure is published, and cancellation too, before it passes on.
    const auto end = [&](std::int32_t value) {
        status.status = value;
        status.lastEndTime = Poco::DateTime();
        show(status);
    };
    try {
        vrfm::FileManagementSubsystem* files = nullptr;
        try {
            files = &Poco::Util::Application::instance().getSubsystem<vrfm::FileManagementSubsystem>();
        } catch (const Poco::NotFoundException&) {
        } catch (const Poco::NullPointerException&) {
        }
        // A missing subsystem and a missing application both end the job as failed, since its file
        // list could lack recent changes.
        if (!files) {
            end(backup::kJobFailed);
            return;
        }
        // A job holds every change made before it started, and never waits
        // for the monitor past one limit from its start.
        files->waitForMonitor(plan.name, started);
        if (state() == Cancelling) {
            end(backup::kJobCancelled);
            return;
        }
        status.status = backup::kJobPreparing;
        show(status);

        data::BackupJob job;
        job.backupPlanGUID = plan.backupPlanGUID;
        if (!data::BackupJobStore(&session).createJob(plan.backupPlanGUID, job)) {
            end(backup::kJobFailed);
            return;
        }
        if (job.isValid()) {
            // cancel() reads the ID from another thread. Storing it before the state check below
            // closes the gap: a cancel that finds it empty has already called Task::cancel(), so
            // the check sees Cancelling and deletes the row here.
            std::lock_guard<std::mutex> lock(jobIDLock_);
            jobID_ = job.jobID;
        }
        if (state() == Cancelling) {
            // The cancel may have come before the rows existed.
            if (job.isValid())
                data::BackupJobStore(&session).deleteJob(job.jobID);
            end(backup::kJobCancelled);
            return;
        }
        // Back to the pool without the pages the job's rows were made from.
        data::releaseCachedPages(session);
        session.close();
        FileProcessor processor(identity_, planGUID_, this);
        processor.setInterrupter(&interrupter_);
        // The slot is left before the end status goes out, so whoever answers that status by
        // starting the plan again isn't turned away as a duplicate.
        processor.setEnding([this] { leaveSlot(); });
        // Going through show() means a late progress or completed status can't replace a cancelled
        // one.
        processor.setPublisher([this](const backup::BackupJobStatus& shown) { show(shown); });
        processor.run();
        center->backupPlanRunCompleted(identity_, planGUID_);
    } catch (...) {
        // Without effect when an end was already shown, so an error raised by a cancelled run
        // doesn't turn it into a failed one.
        end(backup::kJobFailed);
        center->backupPlanRunCompleted(identity_, planGUID_);
        throw;
    }
}

void FileProcessorSubsystem::FileProcessorJob::cancel() {
    Task::cancel();
    // Shown at once: the job's own end waits for its sends in flight, the
    // release of its files under way at the storage service and the catalog.
    backup::BackupJobStatus cancelled;
    cancelled.backupPlanGUID = planGUID_;
    cancelled.status = backup::kJobCancelled;
    show(cancelled);
    // Comes after Task::cancel(), so work broken off by the interrupt can see that the job is
    // being cancelled.
    interrupter_.interrupt();
    const std::string id = jobID();
    // No row is known yet; runJob() deletes it if it is created after this point.
    if (id.empty())
        return;
    Poco::Data::Session session = data::getBackupSession(identity_);
    data::BackupJobStore store(&session);
    data::BackupJob job;
    // The row may already be gone, as runJob() can delete it too.
    if (store.getJob(id, job) && job.isValid())
        store.deleteJob(id);
}

// Publishes a status unless an end was shown before. The job's thread and a cancelling thread can
// both be here, and listeners must be left with the end status last.
void FileProcessorSubsystem::FileProcessorJob::show(const backup::BackupJobStatus& status) {
    const bool end = isEnd(status.status);
    {
        std::lock_guard<std::mutex> lock(endLock_);
        if (shownEnd_)
            return;
        if (end)
            shownEnd_ = status;
    }
    // Done even without a notification centre, or the plan would stay blocked.
    if (end)
        leaveSlot();
    const auto center = getBackupNotificationCenter();
    if (!center)
        return;
    // Published without the lock: a slot may wait, and a cancel must not wait for it.
    center->backupJobStatusChanged(identity_, status);
    if (end)
        return;
    // An end may have overtaken this status. Say progress passes the first check, then a cancel
    // records and publishes its end, and only then the progress goes out: the job would look
    // running again. Publishing the recorded end once more corrects that, so listeners may get the
    // same end twice.
    std::optional<backup::BackupJobStatus> shownMeanwhile;
    {
        std::lock_guard<std::mutex> lock(endLock_);
        shownMeanwhile = shownEnd_;
    }
    if (shownMeanwhile)
        center->backupJobStatusChanged(identity_, *shownMeanwhile);
}

} // namespace zarv
