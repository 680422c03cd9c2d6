#include "filemonitor/FileManager.h"

#include "filemonitor/ProcessMonitorRunnable.h"
#include "filemonitor/RunFlag.h"
#include "utils/NotificationCenter.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

FileManager::FileManager() : thread_("FileMonitor"), runnable_(boost::make_shared<ProcessMonitorRunnable>()) {}

FileManager::~FileManager() { stop(); }

void FileManager::start(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (running_)
        return;
    running_ = true;
    runnable_->setModifiedBackupPlan(identity, planGUID);
    // A job asking right after this start waits for the new scan.
    runnable_->resetScanDone();
    setFileMonitorRunning(true);
    thread_.start(*runnable_);
    if (!slotsConnected_)
        connectSlots();
}

void FileManager::connectSlots() {
    auto center = getBackupNotificationCenter();
    if (!center)
        return;
    using boost::placeholders::_1;
    using boost::placeholders::_2;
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
    setFileMonitorRunning(false);
    thread_.join();
    running_ = false;
}

void FileManager::restart(const VRIdentifier& identity, const std::string& planGUID) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stop();
    start(boost::make_shared<VRIdentifier>(identity), planGUID);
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
