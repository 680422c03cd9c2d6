#include "filemonitor/FileManagementSubsystem.h"

#include "filemonitor/FileManager.h"
#include "filemonitor/FileMonitorSettings.h"
#include "filemonitor/ProcessMonitorRunnable.h"

#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <chrono>

namespace zarv::vrfm {

FileManagementSubsystem::FileManagementSubsystem() = default;

FileManagementSubsystem::~FileManagementSubsystem() = default;

const char* FileManagementSubsystem::name() const {
    return "FileManagement";
}

// fileManager_ is read by backup jobs (waitForScan) while the subsystem may
// be shutting down: it is only touched atomically.
void FileManagementSubsystem::initialize(Poco::Util::Application&) {
    auto manager = boost::make_shared<FileManager>();
    boost::atomic_store(&fileManager_, manager);
    manager->start({}, "");
}

void FileManagementSubsystem::uninitialize() {
    const boost::shared_ptr<FileManager> manager = boost::atomic_exchange(&fileManager_, {});
    if (manager)
        manager->stop();
}

boost::shared_ptr<FileManager> FileManagementSubsystem::fileManager() const {
    return boost::atomic_load(&fileManager_);
}

void FileManagementSubsystem::waitForScan() {
    const boost::shared_ptr<FileManager> manager = fileManager();
    if (manager && manager->isRunning())
        manager->runnable().waitForScanDone();
}

bool FileManagementSubsystem::waitForQueuedChanges() {
    const boost::shared_ptr<FileManager> manager = fileManager();
    if (!manager || !manager->isRunning())
        return true;
    ChangeBarrier& barrier = manager->runnable().changeBarrier();
    const long limit = fileMonitorSettings().queuedChangesWaitMs;
    if (barrier.waitPassed(barrier.request(), std::chrono::milliseconds(limit)))
        return true;
    logTracef("backup job: the file monitor has not recorded the changes queued before the job's start within "
              "%ld ms (%zu folders still to reconcile); the job goes on without them, the next job takes them",
              limit, barrier.waitingChanges());
    return false;
}

} // namespace zarv::vrfm
