/*
 * Runs the monitor on one thread, one run at a time, and replaces the run when a plan changes.
 * Starting, stopping and restarting hold the same mutex, and a run is joined before the next is
 * launched on the same thread object and runnable. A restart leaves the running state set, so jobs
 * keep waiting across it, while a stop clears it and releases them.
 */
#include "filemonitor/FileManager.h"

#include "filemonitor/ProcessMonitorRunnable.h"
#include "filemonitor/RunFlag.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

FileManager::FileManager() : thread_("FileMonitor"), runnable_(boost::make_shared<ProcessMonitorRunnable>()) {}

// Joins the thread before the members go, as it works on the runnable by reference; does nothing
// after an earlier stop().
FileManager::~FileManager() { stop(); }

void FileManager::start(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (running_)
        return;
    running_ = true;
    launchRun(identity, planGUID);
    if (!slotsConnected_)
        connectSlots();
}

void FileManager::launchRun(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID) {
    runnable_->setModifiedBackupPlan(identity, planGUID);
    // A job asking right after this start waits for the new scan.
    runnable_->resetScanDone();
    // Set before the thread starts, so that the new run does not find the flag still cleared by
    // endRun().
    setFileMonitorRunning(true);
    thread_.start(*runnable_);
}

void FileManager::endRun() {
    // Cleared before the join, which waits without a limit for the run to see it and end.
    setFileMonitorRunning(false);
    thread_.join();
}

void FileManager::connectSlots() {
    auto center = getBackupNotificationCenter();
    // The connected mark stays unset here, so the next start() tries again.
    if (!center)
        return;
    using boost::placeholders::_1;
    using boost::placeholders::_2;
    // Needs a shared pointer to own this object already, so it cannot be called from the
    // constructor. Tracking keeps the manager alive during a slot's call and drops the slots once
    // it is gone.
    const boost::shared_ptr<FileManager> self = shared_from_this();
    using Modified = decltype(center->backupPlanModified)::slot_type;
    using Created = decltype(center->backupPlanCreated)::slot_type;
    using Deleted = decltype(center->backupPlanDeleted)::slot_type;
    center->backupPlanModified.connect(Modified(&FileManager::onBackupPlanModified, this, _1, _2).track(self));
    center->backupPlanCreated.connect(Created(&FileManager::onBackupPlanCreated, this, _1, _2).track(self));
    center->backupPlanDeleted.connect(Deleted(&FileManager::onBackupPlanDeleted, this, _1, _2).track(self));
    slotsConnected_ = true;
}

void FileManager::stop() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_)
        return;
    endRun();
    // Cleared before the jobs are released, so one that asks from now on does not wait for a run
    // that has ended.
    running_ = false;
    runnable_->releaseWaitingJobs();
}

void FileManager::restart(const VRIdentifier& identity, const std::string& planGUID) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto modifiedBy = boost::make_shared<VRIdentifier>(identity);
    if (!running_) {
        // Takes the mutex a second time on this thread, which is why it is recursive.
        start(modifiedBy, planGUID);
        return;
    }
    // The jobs waiting for this run wait for the next one's scan.
    endRun();
    if (runnable_->holdsJobs())
        logTrace("file monitor: restarted for a plan change while a backup job waits for it; the job waits for "
                 "the new run's scan");
    launchRun(modifiedBy, planGUID);
}

void FileManager::onBackupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan) {
    restart(identity, plan.backupPlanGUID);
}

void FileManager::onBackupPlanCreated(const VRIdentifier& identity, const std::string& planGUID) {
    restart(identity, planGUID);
}

void FileManager::onBackupPlanDeleted(const VRIdentifier& identity, const std::string& planGUID) {
    restart(identity, planGUID);
}

} // namespace zarv::vrfm
