#include "filemonitor/DirectoryChangeMonitor.h"

#include "platform/DirectoryListing.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace zarv::vrfm {

const std::uint32_t DirectoryChangeMonitor::kDefaultMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                                           IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

namespace {

int actionOf(std::uint32_t mask) {
    if (mask & IN_CREATE)
        return 1;
    if (mask & IN_DELETE)
        return 2;
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))
        return 3;
    if (mask & IN_MOVED_FROM)
        return 4;
    if (mask & IN_MOVED_TO)
        return 5;
    return 0;
}

} // namespace

DirectoryWatchThread::DirectoryWatchThread(std::shared_ptr<DirectoryChangeQueue> queue, std::uint32_t mask,
                                           AgentDataFolder excluded)
    : queue_(std::move(queue)), mask_(mask), excluded_(std::move(excluded)) {}

void DirectoryWatchThread::addRequest(const std::string& path, bool subtree) {
    std::string trimmed = path;
    trimTrailingSeparators(trimmed);
    if (trimmed.empty())
        trimmed = "/";
    struct stat status {};
    if (excluded_.contains(trimmed) || ::lstat(trimmed.c_str(), &status) != 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!S_ISDIR(status.st_mode))
        watchOne(trimmed, false);
    else if (subtree)
        watchTree(trimmed);
    else
        watchOne(trimmed, true);
}

bool DirectoryWatchThread::watchOne(const std::string& path, bool directory) {
    int error = 0;
    const int watch = inotify_.addWatch(path, mask_, error);
    if (watch < 0) {
        if (error == ENOSPC && !limitReported_) {
            limitReported_ = true;
            logTrace("DirectoryChangeMonitor: cannot watch '" + path +
                     "': the limit of inotify watches (fs.inotify.max_user_watches = " +
                     std::to_string(platform::maxUserWatches()) + ") is reached");
        }
        return false;
    }
    requests_[watch] = {path, directory};
    return true;
}

void DirectoryWatchThread::watchTree(const std::string& root) {
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        if (excluded_.contains(folder) || !watchOne(folder, true))
            continue;
        std::vector<platform::DirectoryEntry> entries;
        platform::listDirectory(folder, entries);
        for (const auto& entry : entries)
            if (entry.kind == platform::DirectoryEntry::Kind::Directory)
                folders.push_back(folder == "/" ? "/" + entry.name : folder + "/" + entry.name);
    }
}

void DirectoryWatchThread::run() {
    for (;;) {
        const int ready = platform::waitReadable({inotify_.descriptor(), terminateEvent_.descriptor()}, -1);
        if (ready == 1)
            break;
        std::vector<platform::InotifyEvent> events;
        inotify_.readEvents(events);
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::uint32_t, std::string> movedFrom; // cookie -> old folder path
        for (const auto& event : events)
            handle(event, movedFrom);
    }
    std::lock_guard<std::mutex> lock(endMutex_);
    ended_ = true;
    endCondition_.notify_all();
}

void DirectoryWatchThread::handle(const platform::InotifyEvent& event,
                                  std::map<std::uint32_t, std::string>& movedFrom) {
    if (event.mask & IN_Q_OVERFLOW) {
        queue_->markOverflow();
        return;
    }
    auto request = requests_.find(event.watch);
    if (request == requests_.end())
        return;
    if (event.mask & IN_IGNORED) {
        requests_.erase(request);
        return;
    }
    const DirectoryWatchRequest watched = request->second;
    if (event.name.empty() && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
        // A watched folder's own removal is reported by its parent's watch;
        // a watched file's is its only notice.
        if (!watched.directory)
            queue_->push({2, watched.path});
        return;
    }
    const std::string path =
        event.name.empty() ? watched.path : (watched.path == "/" ? "/" : watched.path + "/") + event.name;
    if (excluded_.contains(path))
        return;
    if (event.mask & IN_ISDIR) {
        if (event.mask & IN_MOVED_FROM) {
            movedFrom[event.cookie] = path;
        } else if (event.mask & IN_MOVED_TO) {
            auto from = movedFrom.find(event.cookie);
            if (from != movedFrom.end())
                renameWatches(from->second, path);
            else
                watchTree(path);
        } else if (event.mask & IN_CREATE) {
            watchTree(path); // with the folders made before its watch existed
        }
    }
    if (const int action = actionOf(event.mask))
        queue_->push({action, path});
}

void DirectoryWatchThread::renameWatches(const std::string& from, const std::string& to) {
    for (auto& [watch, request] : requests_) {
        if (request.path == from)
            request.path = to;
        else if (request.path.compare(0, from.size() + 1, from + "/") == 0)
            request.path = to + request.path.substr(from.size());
    }
}

bool DirectoryWatchThread::waitForEnd(int milliseconds) {
    std::unique_lock<std::mutex> lock(endMutex_);
    return endCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return ended_; });
}

std::size_t DirectoryWatchThread::watchCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

DirectoryChangeMonitor::DirectoryChangeMonitor(std::size_t capacity, AgentDataFolder excluded)
    : queue_(std::make_shared<DirectoryChangeQueue>(capacity)), excluded_(std::move(excluded)) {}

DirectoryChangeMonitor::~DirectoryChangeMonitor() { terminate(); }

void DirectoryChangeMonitor::addDirectory(const std::string& path, bool subtree, std::uint32_t mask,
                                          std::size_t) {
    if (!threadState_) {
        auto state = std::make_shared<DirectoryWatchThread>(queue_, mask, excluded_);
        thread_ = std::thread([state] { state->run(); });
        threadState_ = std::move(state);
    }
    threadState_->addRequest(path, subtree);
}

void DirectoryChangeMonitor::terminate() {
    if (!threadState_)
        return;
    threadState_->requestTermination();
    if (threadState_->waitForEnd(kTerminationWaitMilliseconds))
        thread_.join();
    else
        thread_.detach(); // it keeps its own reference to the state
    threadState_.reset();
}

void DirectoryChangeMonitor::pushChange(int action, const std::string& path) { queue_->push({action, path}); }

bool DirectoryChangeMonitor::popChange(int& action, std::string& path) {
    DirectoryChange change;
    if (!queue_->pop(change))
        return false;
    action = change.action;
    path = std::move(change.path);
    return true;
}

bool DirectoryChangeMonitor::checkOverflow() {
    if (!queue_->overflow())
        return false;
    queue_->clear();
    return true;
}

std::size_t DirectoryChangeMonitor::watchCount() const { return threadState_ ? threadState_->watchCount() : 0; }

} // namespace zarv::vrfm
