/*
 * Owns the file manager between initialize and uninitialize and lets backup jobs wait for it from
 * other threads. Each wait takes its own shared reference first, so the manager outlives the wait
 * even when a shutdown clears the member meanwhile. A job's wait has two stages, the scan and then
 * the change barrier, which share one deadline.
 */
#include "filemonitor/FileManagementSubsystem.h"

#include "filemonitor/FileManager.h"
#include "filemonitor/FileMonitorSettings.h"
#include "filemonitor/ProcessMonitorRunnable.h"

#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <algorithm>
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
    // Stored before the start: a job that asks in between finds a manager not running yet and goes
    // on at once.
    boost::atomic_store(&fileManager_, manager);
    manager->start({}, "");
}

void FileManagementSubsystem::uninitialize() {
    // Taken out before it is stopped, so later callers get null and do not wait; the local
    // reference keeps the manager alive through stop().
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

bool FileManagementSubsystem::waitForMonitor(const std::string& planName,
                                             std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    const boost::shared_ptr<FileManager> manager = fileManager();
    if (!manager || !manager->isRunning())
        return true;
    const long limit = fileMonitorSettings().monitorWaitMs;
    // Counted from the job's start, not from this call: with a limit of 60000 ms and a call 20000
    // ms after the start, 40000 ms are left, and a scan that takes 15000 of them leaves 25000 for
    // the changes.
    const Clock::time_point deadline = started + std::chrono::milliseconds(limit);
    // Rounded up: the waits take whole milliseconds and end no earlier than the deadline.
    const auto left = [&] {
        // 0.4 ms left gives a wait of 1 ms; a deadline already past gives 0, not a negative wait.
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };
    const auto waited = [&] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    };
    ProcessMonitorRunnable& runnable = manager->runnable();
    if (!runnable.waitForScanDone(left())) {
        logTracef("backup job of plan '%s': the file monitor's scan had not ended after %lld ms (limit %ld ms); the "
                  "job goes on without what the scan has not recorded yet, the next job takes it",
                  planName.c_str(), waited(), limit);
        return false;
    }
    // Asked for after the scan has ended, so a job that gave up on the scan places no request.
    ChangeBarrier& barrier = runnable.changeBarrier();
    if (barrier.waitPassed(barrier.request(), left()))
        return true;
    logTracef("backup job of plan '%s': the file monitor had not recorded the changes queued before the job's start "
              "after %lld ms (limit %ld ms, %zu folders still to reconcile); the job goes on without them, the next "
              "job takes them",
              planName.c_str(), waited(), limit, barrier.waitingChanges());
    return false;
}

} // namespace zarv::vrfm
