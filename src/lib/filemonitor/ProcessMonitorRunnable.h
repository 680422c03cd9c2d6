#pragma once

#include "datastore/BackupPlanStore.h"
#include "datastore/FileInfoStore.h"
#include "filemonitor/ChangeBarrier.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/ScanData.h"
#include "utils/Identifiers.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::vrfm {

// The file monitor thread's body: each run loads every identity's plans,
// re-examines the plan modified last, scans everything, signals scanDone and
// then dispatches directory changes until the run flag is cleared. A scan
// cut short by a stop signals nothing: the jobs waiting for it wait for the
// next run's scan.
class ProcessMonitorRunnable : public Poco::Runnable {
public:
    ProcessMonitorRunnable();

    void setModifiedBackupPlan(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID);
    void run() override;
    boost::shared_ptr<ScanData> newScanData();
    void reconcileModifiedPlan();

    // Waits without limit until the current full scan has ended; throws
    // Poco::SystemException "wait for event failed" when the wait fails.
    void waitForScanDone();
    // The same, at most that long; whether the scan ended.
    bool waitForScanDone(std::chrono::milliseconds limit);
    void resetScanDone() { scanDone_.reset(); }
    // The monitor is stopped and starts no other run: every waiting job goes on.
    void releaseWaitingJobs();
    // Whether a job waits for the scan or for its changes.
    bool holdsJobs() const;
    // Answered by this runnable's runs: a job waits at it for the changes
    // queued before its start.
    ChangeBarrier& changeBarrier() { return changeBarrier_; }
    boost::shared_ptr<ScanData> scanData() const;

    // Rows of a page of the modified plan's re-examination.
    static constexpr std::int32_t kPlanRowsPerPage = 500;

private:
    // Whether the plan's new rules or file types leave the row out.
    bool leavesPlan(const data::FileInfo& file, const std::vector<ParsedFileSelectionRule>& rules,
                    bool excludeMode) const;

    mutable std::mutex scanDataMutex_;
    boost::shared_ptr<ScanData> scanData_;
    Poco::Event scanDone_{Poco::Event::EVENT_MANUALRESET};
    std::atomic<int> scanWaiters_{0};
    ChangeBarrier changeBarrier_;
    boost::shared_ptr<VRIdentifier> identity_;
    std::string planGUID_;
    boost::shared_ptr<data::BackupPlan> plan_;
    std::vector<std::string> fileExtensionTextList_;
};

} // namespace zarv::vrfm
