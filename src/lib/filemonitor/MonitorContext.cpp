#include "filemonitor/MonitorContext.h"

#include "filemonitor/FileMonitorSettings.h"
#include "filemonitor/RunFlag.h"
#include "platform/NamedEvent.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>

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
    reportUnwatched();
    while (isFileMonitorRunning() && !rescanRequested_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now()).count();
        processNextChange(static_cast<int>(std::max<long long>(left, 0)));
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
    const int ready = platform::waitReadable({monitor.queue().availableDescriptor(), data_->stopEvent->descriptor()},
                                             timeoutMilliseconds);
    if (ready != 0)
        return;
    if (monitor.checkOverflow()) {
        logTrace("ReadDirectoryChangesW queue overflowed. todo: signal full scan required");
        rescanRequested_ = true;
        return;
    }
    int action = 0;
    std::string path;
    if (!monitor.popChange(action, path))
        return;
    try {
        dispatch(action, std::move(path));
    } catch (const std::exception& e) {
        // One change that cannot be examined must not end the monitoring.
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        logTrace("MonitorContext::processNextChange - change dropped: " +
                 (poco ? poco->displayText() : std::string(e.what())));
    }
}

void MonitorContext::dispatch(int action, std::string path) {
    if (excluded_.contains(path) || !listener_)
        return;
    if (action == DirectoryChange::kTreeToReconcile) {
        listener_->onTreeToReconcile(path);
        return;
    }
    if (action == 3) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT)
                logTrace("MonitorContext::processNextChange - change dropped: " + std::string(std::strerror(errno)) +
                         ": " + path);
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            listener_->onPathChanged(path);
            return;
        }
    } else if (action < 1 || action > 5) {
        return;
    }
    // The folder that holds the entry: created, deleted, renamed (an editor's
    // save by rename included) or modified.
    removeFileName(path);
    if (path.empty())
        path = "/";
    if (!excluded_.contains(path))
        listener_->onPathChanged(path);
}

void MonitorContext::stopWatching() {
    if (data_)
        data_->monitor->terminate();
    directories_.clear();
}

} // namespace zarv::vrfm
