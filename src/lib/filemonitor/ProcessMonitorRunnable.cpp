#include "filemonitor/ProcessMonitorRunnable.h"

#include "datastore/FileInfoStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeStore.h"
#include "filemonitor/CatalogSession.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/PathText.h"
#include "filemonitor/RunFlag.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Stopwatch.h>
#include <boost/make_shared.hpp>

namespace zarv::vrfm {

namespace {

// Whether the row stays in the plan under its new rules.
bool isStillSelected(const data::FileInfo& row, const std::vector<ParsedFileSelectionRule>& rules) {
    bool includeSeen = false, included = false, excluded = false;
    for (const auto& rule : rules) {
        if (included && excluded)
            break;
        if (rule.row().isExclude) {
            if (!excluded && rule.matches(row.sourcePath))
                excluded = true;
        } else {
            includeSeen = true;
            if (!included && rule.matches(row.sourcePath))
                included = true;
        }
    }
    if (!includeSeen)
        included = true;
    return included && !excluded;
}

} // namespace

ProcessMonitorRunnable::ProcessMonitorRunnable() = default;

void ProcessMonitorRunnable::setModifiedBackupPlan(const boost::shared_ptr<VRIdentifier>& identity,
                                                   const std::string& planGUID) {
    identity_ = identity;
    planGUID_ = planGUID;
    plan_.reset();
    if (!identity_ || planGUID_.empty())
        return;
    std::optional<Poco::Data::Session> catalog = openCatalog(*identity_);
    if (!catalog)
        return;
    Poco::Data::Session& session = *catalog;
    plan_ = boost::make_shared<data::BackupPlan>();
    if (!data::BackupPlanStore(&session).getBackupPlan(planGUID_, *plan_))
        logTrace("ProcessMonitorRunnable::setModifiedBackupPlan - invalid BackupPlanGUID(" + planGUID_ + ")");
    fileExtensionTextList_.clear();
    if (!data::FileTypeStore(&session).getExtensionsForPlan(planGUID_, fileExtensionTextList_))
        logTrace("ProcessMonitorRunnable::setModifiedBackupPlan - invalid fileExtensionTextList_");
}

void ProcessMonitorRunnable::run() {
    changeBarrier_.open();
    for (;;) {
        boost::shared_ptr<ScanData> data = newScanData();
        if (!data->watching())
            break;
        const auto context = data->getMonitorContext();
        context->setChangeBarrier(&changeBarrier_);
        try {
            context->watchLoop();
        } catch (const std::exception& e) {
            logTracef("ProcessMonitorRunnable::run exception, %s", e.what());
        }
        data->stopWatching();
        // Changes lost to an overflow: everything is scanned again (the
        // modified plan has been re-examined already).
        if (!context->rescanRequested() || !isFileMonitorRunning())
            break;
        planGUID_.clear();
    }
    if (isFileMonitorRunning()) {
        // Ended on its own (nothing to watch, a failure): no job waits for it.
        changeBarrier_.close();
    } else {
        // Stopped: the waiting jobs are the next run's, or the agent's stop
        // releases them.
        changeBarrier_.hold();
    }
}

boost::shared_ptr<ScanData> ProcessMonitorRunnable::newScanData() {
    scanDone_.reset();
    // The scan finds every change made before it starts.
    const std::uint64_t requestedBefore = changeBarrier_.requested();
    auto data = boost::make_shared<ScanData>();
    {
        // Replaces (and so releases) the previous run's state.
        std::lock_guard<std::mutex> lock(scanDataMutex_);
        scanData_ = data;
    }
    try {
        data->load();
        try {
            reconcileModifiedPlan();
        } catch (const std::exception& e) {
            // A full disk: the run still scans and watches; the rows the
            // changed rules leave are looked at again by the plan's next change.
            logTracef("ProcessMonitorRunnable: the rows of the changed plan were not re-examined, %s", e.what());
        }
        // Watched before the walk, so that what changes in a folder already
        // reconciled is dispatched once the scan is done.
        data->startWatching();
        Poco::Stopwatch stopwatch;
        stopwatch.start();
        data->scanAll();
        // A scan cut short by a stop leaves the waiting jobs to the next run.
        if (isFileMonitorRunning()) {
            // What a full disk kept the scan from recording holds the tickets
            // until it is recorded.
            if (data->unrecordedFolders() > 0)
                data->getMonitorContext()->holdTicket(requestedBefore);
            else
                changeBarrier_.pass(requestedBefore);
            scanDone_.set();
        }
        logTracef("file scanning took  %lld seconds to complete",
                  static_cast<long long>(stopwatch.elapsed() / 1000000));
    } catch (const std::exception& e) {
        logTracef("ProcessMonitorRunnable::newScanData exception, %s", e.what());
        data->stopWatching();
        // The run ends without watching: no job waits for it.
        scanDone_.set();
    }
    return data;
}

void ProcessMonitorRunnable::reconcileModifiedPlan() {
    if (planGUID_.empty() || !identity_)
        return;
    std::optional<Poco::Data::Session> catalog = openCatalog(*identity_);
    if (!catalog)
        return;
    Poco::Data::Session& session = *catalog;
    std::vector<data::FileSelectionRule> rows;
    if (!data::FileSelectionRuleStore(&session).getFileSelectionRules(planGUID_, rows))
        return;
    std::vector<ParsedFileSelectionRule> rules;
    for (const auto& row : rows)
        rules.emplace_back(row);
    data::FileInfoStore store(&session);
    const bool excludeMode = plan_ && plan_->fileTypeExcludeMode;
    data::PocoTransactionHelper transaction(session);
    // A plan may hold millions of rows: they are read a page at a time. The
    // rows a page leaves are updated in place or deleted, so the walk's
    // place in the table holds. A page that cannot be read undoes the walk,
    // as a plan that could not be read did nothing.
    std::int64_t cursor = 0;
    for (bool running = true; running;) {
        data::FileInfoStore::FileInfoList page;
        if (!store.getPlanRowsPage(planGUID_, kPlanRowsPerPage, cursor, page)) {
            logTrace("ProcessMonitorRunnable: the rows of the changed plan cannot be read, " + store.getLastError());
            return;
        }
        if (page.empty())
            break;
        for (const auto& file : page) {
            running = isFileMonitorRunning();
            if (!running)
                break;
            if (!leavesPlan(file, rules, excludeMode))
                continue;
            if (file.numVersions != 0)
                store.setMonitored(file.fileInfoGUID, false);
            else
                store.deleteFileInfo(file);
        }
    }
    transaction.commit();
}

bool ProcessMonitorRunnable::leavesPlan(const data::FileInfo& file, const std::vector<ParsedFileSelectionRule>& rules,
                                        bool excludeMode) const {
    if (!isStillSelected(file, rules))
        return true;
    if (fileExtensionTextList_.empty())
        return false;
    const std::string extension = extensionOf(file.name);
    bool listed = false;
    for (const auto& candidate : fileExtensionTextList_)
        listed = listed || equalsIgnoringAsciiCase(candidate, extension);
    return excludeMode ? listed : !listed;
}

namespace {

struct Counted {
    explicit Counted(std::atomic<int>& count) : count(count) { ++count; }
    ~Counted() { --count; }
    std::atomic<int>& count;
};

} // namespace

void ProcessMonitorRunnable::waitForScanDone() {
    Counted counted(scanWaiters_);
    scanDone_.wait();
}

bool ProcessMonitorRunnable::waitForScanDone(std::chrono::milliseconds limit) {
    Counted counted(scanWaiters_);
    return scanDone_.tryWait(static_cast<long>(limit.count()));
}

bool ProcessMonitorRunnable::holdsJobs() const {
    return scanWaiters_ > 0 || changeBarrier_.holdsTickets();
}

void ProcessMonitorRunnable::releaseWaitingJobs() {
    changeBarrier_.close();
    scanDone_.set();
}

boost::shared_ptr<ScanData> ProcessMonitorRunnable::scanData() const {
    std::lock_guard<std::mutex> lock(scanDataMutex_);
    return scanData_;
}

} // namespace zarv::vrfm
