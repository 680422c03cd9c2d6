#include "filemonitor/MonitorContext.h"

#include "filemonitor/FileMonitorSettings.h"
#include "filemonitor/RunFlag.h"
#include "platform/NamedEvent.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace zarv::vrfm {

void MonitorContext::startWatching(DirectoryChangeListener* listener, const std::vector<std::string>& directories) {
    if (!data_)
        data_ = std::make_shared<MonitorData>(excluded_);
    if (directories.empty()) {
        logTrace("MonitorContext::startWatching: no directories in the list");
        return;
    }
    listener_ = listener;
    directories_ = directories;
    for (const std::string& directory : directories_)
        data_->monitor->addDirectory(directory, true, DirectoryChangeMonitor::kDefaultMask, kReadBufferSize);
}

void MonitorContext::watchLoop() {
    if (!data_)
        return;
    data_->stopEvent = platform::NamedEvent::create(kStopEventName);
    data_->stopEvent->reset(); // a stop from now on is seen by the run flag or the event
    rescanRequested_ = false;
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(fileMonitorSettings().unwatchedCheckPeriodMs);
    auto nextCheck = Clock::now() + period;
    nextRetry_ = Clock::now() + retryDelay_;
    reportUnwatched();
    while (isFileMonitorRunning() && !rescanRequested_) {
        auto wakeAt = nextCheck;
        if (listener_ && listener_->unrecordedFolders() > 0)
            wakeAt = std::min(wakeAt, nextRetry_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        processNextChange(static_cast<int>(std::max<long long>(left, 0)));
        if (isFileMonitorRunning() && !rescanRequested_)
            retryUnrecorded();
        if (Clock::now() >= nextCheck && isFileMonitorRunning()) {
            checkUnwatched();
            nextCheck = Clock::now() + period;
        }
    }
    data_->stopEvent.reset();
}

void MonitorContext::checkUnwatched() {
    for (const std::string& folder : data_->monitor->retryUnwatched()) {
        if (!isFileMonitorRunning())
            return;
        if (listener_ && !excluded_.contains(folder))
            listener_->onTreeToReconcile(folder);
    }
    reportUnwatched();
}

void MonitorContext::retryUnrecorded(bool now) {
    using Clock = std::chrono::steady_clock;
    if (!listener_)
        return;
    std::size_t left = listener_->unrecordedFolders();
    if (left > 0 && (now || Clock::now() >= nextRetry_)) {
        left = listener_->retryUnrecorded();
        if (left == 0)
            logTrace("file monitor: the folders that failed catalog writes had left unrecorded are recorded now");
        // While a job waits the tries stay frequent; otherwise a catalog
        // that still takes no writes is tried less often.
        retryDelay_ = left == 0 || heldTicket_ ? kFirstRetry : std::min(retryDelay_ * 2, kLongestRetry);
        nextRetry_ = Clock::now() + retryDelay_;
    }
    if (left == 0)
        passHeldTicket();
    else if (barrier_ && heldTicket_)
        barrier_->setWaitingChanges(data_->monitor->queue().size() + left);
}

void MonitorContext::holdTicket(std::uint64_t ticket) {
    heldTicket_ = std::max(heldTicket_, ticket);
    retryDelay_ = kFirstRetry;
    nextRetry_ = std::min(nextRetry_, std::chrono::steady_clock::now() + kFirstRetry);
}

void MonitorContext::passHeldTicket() {
    if (!heldTicket_)
        return;
    if (barrier_)
        barrier_->pass(heldTicket_);
    heldTicket_ = 0;
}

void MonitorContext::reportUnwatched() {
    const std::vector<std::string> unwatched = data_->monitor->unwatchedFolders();
    if (!unwatched.empty())
        logTracef("file monitor: %zu folders are not watched, the limit of inotify watches "
                  "(user.max_inotify_watches = %ld) is reached; they are checked every %ld seconds",
                  unwatched.size(), platform::maxUserWatches(), fileMonitorSettings().unwatchedCheckPeriodMs / 1000);
    if (listener_)
        listener_->onUnwatchedFolders(unwatched);
}

void MonitorContext::processNextChange(int timeoutMilliseconds) {
    DirectoryChangeMonitor& monitor = *data_->monitor;
    // A job's request goes before the changes: a steady stream of changes
    // must not keep it waiting.
    std::vector<int> descriptors{data_->stopEvent->descriptor(), monitor.queue().availableDescriptor()};
    if (barrier_)
        descriptors.insert(descriptors.begin() + 1, barrier_->descriptor());
    const int ready = platform::waitReadable(descriptors, timeoutMilliseconds);
    if (ready <= 0)
        return; // stopped, timed out or failed
    if (barrier_ && ready == 1)
        answerChangeBarrier();
    else
        dispatchBatch(kDispatchBatch);
}

void MonitorContext::answerChangeBarrier() {
    const std::uint64_t ticket = barrier_->takeRequests();
    DirectoryChangeMonitor& monitor = *data_->monitor;
    monitor.handleQueuedEvents();
    // What waits now came before the request; later changes join the
    // queue's end and are not waited for (a change joining a folder that
    // waits already is recorded with it).
    std::size_t left = monitor.queue().size();
    for (;;) {
        const std::size_t taken = dispatchBatch(std::min(left, kDispatchBatch));
        left -= std::min(left, taken);
        if (rescanRequested_ || !isFileMonitorRunning())
            return; // the rescan passes the ticket, or the next run's scan
        if (left == 0 || taken == 0)
            break;
    }
    // What a full disk left unrecorded came before the request too: the
    // ticket passes once it is recorded.
    if (listener_ && listener_->unrecordedFolders() > 0) {
        holdTicket(ticket);
        retryUnrecorded(true);
        return;
    }
    barrier_->pass(ticket);
}

std::size_t MonitorContext::dispatchBatch(std::size_t most) {
    DirectoryChangeMonitor& monitor = *data_->monitor;
    if (monitor.checkOverflow()) {
        logTrace("ReadDirectoryChangesW queue overflowed. todo: signal full scan required");
        rescanRequested_ = true;
        return 0;
    }
    std::vector<std::string> folders, trees;
    std::set<std::string> seen;
    std::size_t taken = 0;
    DirectoryChange change;
    while (taken < most && monitor.queue().pop(change)) {
        ++taken;
        std::string folder = change.folderToLookAt();
        if (folder.empty() || excluded_.contains(folder) || !listener_)
            continue;
        if (change.action == DirectoryChange::kTreeToReconcile)
            trees.push_back(std::move(folder));
        else if (seen.insert(folder).second)
            folders.push_back(std::move(folder));
    }
    if (barrier_)
        barrier_->setWaitingChanges(monitor.queue().size() + taken);
    try {
        // A folder whose entries were renamed, made, deleted or modified,
        // and a modified folder itself.
        if (!folders.empty())
            listener_->onPathsChanged(folders);
        for (const std::string& tree : trees)
            listener_->onTreeToReconcile(tree);
    } catch (const std::exception& e) {
        // Changes that cannot be examined must not end the monitoring.
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        logTrace("MonitorContext::processNextChange - change dropped: " +
                 (poco ? poco->displayText() : std::string(e.what())));
    }
    if (barrier_)
        barrier_->setWaitingChanges(monitor.queue().size());
    return taken;
}

void MonitorContext::stopWatching() {
    if (data_)
        data_->monitor->terminate();
    directories_.clear();
}

} // namespace zarv::vrfm
