#include "filemonitor/MonitorContext.h"

#include "filemonitor/RunFlag.h"
#include "platform/NamedEvent.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <cerrno>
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
    while (isFileMonitorRunning() && !rescanRequested_)
        processNextChange();
    data_->stopEvent.reset();
}

void MonitorContext::processNextChange() {
    DirectoryChangeMonitor& monitor = *data_->monitor;
    const int ready = platform::waitReadable({monitor.queue().availableDescriptor(), data_->stopEvent->descriptor()}, -1);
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
