#pragma once

#include "datastore/BackupPlanStore.h"
#include "utils/Identifiers.h"

#include <Poco/Thread.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <mutex>
#include <string>

namespace zarv::vrfm {

class ProcessMonitorRunnable;

// Runs the file monitor thread that keeps every identity's file catalog in
// step with the disks, and restarts it whenever a plan is modified, created
// or deleted. Held by a shared pointer: its notification slots are tracked
// by it.
class FileManager : public boost::enable_shared_from_this<FileManager> {
public:
    FileManager();
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Starts the monitor thread unless it runs already, for a run that first
    // re-examines the given identity's plan (both may be empty).
    void start(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID);
    // Clears the run flag, waits for the monitor thread to end and lets
    // every waiting job go on.
    void stop();
    bool isRunning() const { return running_; }

    void onBackupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan);
    void onBackupPlanCreated(const VRIdentifier& identity, const std::string& planGUID);
    void onBackupPlanDeleted(const VRIdentifier& identity, const std::string& planGUID);

    ProcessMonitorRunnable& runnable() { return *runnable_; }

private:
    // Ends the current run and starts another; a job waiting for the monitor
    // waits for the new run.
    void restart(const VRIdentifier& identity, const std::string& planGUID);
    void launchRun(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID);
    void endRun();
    void connectSlots();

    std::recursive_mutex mutex_;
    std::atomic<bool> running_{false};
    bool slotsConnected_ = false;
    Poco::Thread thread_;
    boost::shared_ptr<ProcessMonitorRunnable> runnable_;
};

} // namespace zarv::vrfm
