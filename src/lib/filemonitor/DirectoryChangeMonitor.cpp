/*
 * Keeps inotify watches on folder trees and turns their events into changes on a queue, which the
 * owner empties through popChange. A root that is a single file or does not exist yet is awaited
 * by name in its nearest existing ancestor. The first addDirectory starts one thread, which reads
 * a batch of events, handles them in order and then arms again the roots left without a watch.
 * That thread and the callers share the roots, the watch records and the unwatched folders under
 * mutex_; the private helpers that touch these expect it to be held.
 */
#include "filemonitor/DirectoryChangeMonitor.h"

#include "platform/DirectoryListing.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/WorkerThreads.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

namespace zarv::vrfm {

// IN_DONT_FOLLOW is no event but a flag for setting the watch: a symbolic link is not followed, in
// step with the lstat in isFolder.
const std::uint32_t DirectoryChangeMonitor::kDefaultMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                                           IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

namespace {

// The first match wins when several bits are set. 0 means there is nothing to queue.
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

// lstat looks at the link itself, so a symbolic link to a folder is no folder here. A path that
// cannot be read is none either.
bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string childPath(const std::string& folder, const std::string& name) {
    // Without the root case, "etc" in "/" would become "//etc" and match no recorded path.
    return (folder == "/" ? "/" : folder + "/") + name;
}

// The folder holding the path ("/" for the root's entries).
std::string parentOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    // "/a/b" gives "/a"; "/a" has its only separator at 0 and gives "/".
    return separator == 0 || separator == std::string::npos ? "/" : path.substr(0, separator);
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    // The added slash keeps siblings apart: "/data/ab" is not below "/data/a", because its first
    // eight characters are not "/data/a/".
    return path == folder || path.compare(0, folder.size() + 1, folder == "/" ? "/" : folder + "/") == 0;
}

} // namespace

DirectoryWatchThread::DirectoryWatchThread(std::shared_ptr<DirectoryChangeQueue> queue, std::uint32_t mask,
                                           AgentDataFolder excluded)
    : queue_(std::move(queue)), mask_(mask), excluded_(std::move(excluded)) {}

// Trailing separators go first, so "/data/" and "/data" count as one root and the second call
// changes nothing.
void DirectoryWatchThread::addRoot(const std::string& path) {
    std::string trimmed = path;
    trimTrailingSeparators(trimmed);
    if (trimmed.empty())
        trimmed = "/";
    if (excluded_.contains(trimmed))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Root& root : roots_)
        if (root.path == trimmed)
            return;
    roots_.emplace_back().path = trimmed;
    armRoot(roots_.back(), false);
}

// Puts the root into one of two states: tree is true and the whole tree is watched, or tree is
// false and waitWatch and waitName say which name is awaited in which folder. reportAppearance is
// false only for the first arming in addRoot.
void DirectoryWatchThread::armRoot(Root& root, bool reportAppearance) {
    disarmWait(root);
    // Bounded: each round the way down got one step longer while it was armed.
    for (int round = 0; round < 64; ++round) {
        if (isFolder(root.path)) {
            root.tree = true;
            watchTree(root.path);
            // Entries made before the watches existed raised no events of their own, so the whole
            // tree is queued as one change.
            if (reportAppearance)
                queue_->push({DirectoryChange::kTreeToReconcile, root.path});
            return;
        }
        // A file rule's file, or the nearest existing ancestor of a missing
        // path: that folder is watched for the next name down.
        std::string child = root.path;
        std::string folder = parentOf(child);
        // Climbs to the first existing folder and keeps the step below it. For "/a/b/c" with only
        // "/a" present, folder ends as "/a" and child as "/a/b", so the name awaited is "b".
        while (!isFolder(folder) && folder != "/") {
            child = folder;
            folder = parentOf(folder);
        }
        root.tree = false;
        root.waitName = child.substr(child.rfind('/') + 1);
        // If the watch fails, waitWatch stays -1; the end of the next batch and retryUnwatched
        // take that as the sign to arm the root again.
        root.waitWatch = watchForName(folder, root.waitName);
        // Made while the watch was being set up: look again one step lower.
        if (child == root.path ? !isFolder(child) : !exists(child))
            return;
        disarmWait(root);
    }
}

void DirectoryWatchThread::disarmWait(Root& root) {
    const int watch = root.waitWatch;
    // Cleared before the loop below, or the root would find itself there and the watch would never
    // be released.
    root.waitWatch = -1;
    if (watch < 0)
        return;
    for (const Root& other : roots_)
        if (other.waitWatch == watch && other.waitName == root.waitName)
            return; // another rule waits for the same name
    auto request = requests_.find(watch);
    if (request == requests_.end())
        return;
    request->second.names.erase(root.waitName);
    // One watch can serve a tree and several awaited names at once, so it goes only when the last
    // of these uses has ended.
    if (!request->second.tree && request->second.names.empty())
        forgetWatch(watch);
}

int DirectoryWatchThread::watchForName(const std::string& folder, const std::string& name) {
    int error = 0;
    // For a folder already watched, inotify returns the same descriptor and replaces its mask.
    // Using mask_ here as in watchFolder keeps a tree's watch from losing events.
    const int watch = inotify_.addWatch(folder, mask_, error);
    if (watch < 0)
        return -1;
    recordWatch(watch, folder, false, name);
    return watch;
}

// Merges the new use into a record that may already exist: the first path stays, tree can turn
// true but not back to false, and names add up.
void DirectoryWatchThread::recordWatch(int watch, const std::string& path, bool tree, const std::string& name) {
    DirectoryWatchRequest& request = requests_[watch];
    if (request.path.empty())
        request.path = path;
    request.tree = request.tree || tree;
    if (!name.empty())
        request.names.insert(name);
}

void DirectoryWatchThread::watchTree(const std::string& root) {
    // Events of the new watches wait for mutex_, held by the caller, so they
    // find their folders recorded.
    for (const WalkedFolder& folder : walkTree(root)) {
        // No watch means an excluded folder (error 0) or a failed call. Only ENOSPC, inotify's
        // answer when the limit on watches is reached, is remembered for retryUnwatched; a folder
        // that vanished meanwhile is not.
        if (folder.watch < 0) {
            if (folder.error == ENOSPC)
                unwatched_.insert(folder.path);
            continue;
        }
        recordWatch(folder.watch, folder.path, true, "");
        unwatched_.erase(folder.path);
    }
}

// Sets the watches and returns what it did without touching requests_, so the helper threads need
// no mutex_ and the caller records the results alone. The first kFoldersBeforeHelpers folders are
// walked on the calling thread, which spares small trees the cost of starting threads. The results
// come in no fixed order.
std::vector<DirectoryWatchThread::WalkedFolder> DirectoryWatchThread::walkTree(const std::string& root) {
    std::vector<WalkedFolder> walked;
    std::vector<std::string> folders{root};
    while (!folders.empty() && walked.size() < kFoldersBeforeHelpers) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        walked.push_back(watchFolder(folder, folders));
    }
    if (folders.empty())
        return walked;

    std::mutex lock;
    std::condition_variable changed;
    std::size_t busy = 0;
    // Each thread takes the next folder until none is left and none is being walked.
    auto walk = [&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            // An empty list alone is not the end: a folder still being read may add subfolders.
            // Only when busy is 0 as well can nothing more arrive.
            changed.wait(held, [&] { return !folders.empty() || busy == 0; });
            if (folders.empty())
                return;
            const std::string folder = std::move(folders.back());
            folders.pop_back();
            ++busy;
            // The slow part, setting the watch and listing the folder, runs unlocked so that the
            // threads work side by side.
            held.unlock();
            std::vector<std::string> found;
            WalkedFolder result = watchFolder(folder, found);
            held.lock();
            --busy;
            walked.push_back(std::move(result));
            folders.insert(folders.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
            // Needed even when no subfolder was found, as the others may be waiting for busy to
            // reach 0.
            changed.notify_all();
        }
    };
    {
        WorkerThreads helpers(kWatchWalkHelpers);
        for (std::size_t i = 0; i < helpers.size(); ++i)
            helpers.post(walk);
        // The calling thread walks too, so the work does not depend on the helpers alone.
        walk();
    }
    return walked;
}

DirectoryWatchThread::WalkedFolder DirectoryWatchThread::watchFolder(const std::string& path,
                                                                     std::vector<std::string>& subfolders) {
    WalkedFolder folder{path, -1, 0};
    if (excluded_.contains(path))
        return folder;
    // The watch comes before the listing. A subfolder made between the two is then seen by the
    // listing, by an event or by both, and recordWatch merges the double; the other way round it
    // could be missed.
    folder.watch = inotify_.addWatch(path, mask_, folder.error);
    if (folder.watch < 0)
        return folder;
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(path, entries);
    for (const auto& entry : entries)
        if (entry.kind == platform::DirectoryEntry::Kind::Directory)
            subfolders.push_back(childPath(path, entry.name));
    return folder;
}

// Removing a watch makes the kernel send IN_IGNORED for it; by then the record is gone and handle
// drops that event. Roots that waited through the watch are marked for arming again.
void DirectoryWatchThread::forgetWatch(int watch) {
    inotify_.removeWatch(watch);
    requests_.erase(watch);
    for (Root& root : roots_)
        if (root.waitWatch == watch)
            root.waitWatch = -1;
}

void DirectoryWatchThread::dropWatchesAt(const std::string& path) {
    std::vector<int> dropped;
    // The watches are collected first because forgetWatch erases from requests_, which must not
    // happen while the loop walks it.
    for (const auto& [watch, request] : requests_)
        if (isAtOrBelow(request.path, path))
            dropped.push_back(watch);
    for (int watch : dropped)
        forgetWatch(watch);
    // A rule's folder among them is waited for again (once the batch is handled).
    for (Root& root : roots_)
        if (root.tree && isAtOrBelow(root.path, path))
            root.tree = false;
    for (auto folder = unwatched_.begin(); folder != unwatched_.end();)
        folder = isAtOrBelow(*folder, path) ? unwatched_.erase(folder) : std::next(folder);
}

void DirectoryWatchThread::run() {
    for (;;) {
        const int ready = platform::waitReadable({inotify_.descriptor(), terminateEvent_.descriptor()}, -1);
        if (ready == 1)
            break;
        readAndHandle(false);
    }
    // Set under endMutex_, so waitForEnd cannot miss the change between its check and its sleep.
    std::lock_guard<std::mutex> lock(endMutex_);
    ended_ = true;
    endCondition_.notify_all();
}

void DirectoryWatchThread::handleQueuedEvents() { readAndHandle(true); }

void DirectoryWatchThread::readAndHandle(bool onlyQueuedNow) {
    // Held while reading too: events read by one thread are queued before
    // another thread reads the next ones.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<platform::InotifyEvent> events;
    if (onlyQueuedNow)
        inotify_.readQueuedEvents(events);
    else
        inotify_.readEvents(events);
    std::map<std::uint32_t, std::string> movedFrom; // cookie -> old folder path
    for (const auto& event : events)
        handle(event, movedFrom);
    // The kernel queues a rename's two halves one after the other: a read
    // between them sees only the first. The other half is waited for a
    // moment, or the folder's watches would be dropped and made again,
    // missing what happens inside it meanwhile.
    const auto pairDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMovePairWaitMilliseconds);
    // The deadline is fixed once for the batch: a rename that begins during the wait gets only the
    // time left, so steady renaming cannot keep extending it. A termination request ends the wait
    // early too.
    while (!movedFrom.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pairDeadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            platform::waitReadable({inotify_.descriptor(), terminateEvent_.descriptor()},
                                   static_cast<int>(left.count())) != 0)
            break;
        events.clear();
        inotify_.readEvents(events);
        for (const auto& event : events)
            handle(event, movedFrom);
    }
    // Moved out of every watched tree: its watches would report what
    // happens outside under the old path.
    for (const auto& [cookie, path] : movedFrom)
        dropWatchesAt(path);
    // Left until all events are handled, so a root is armed against the state after the batch. A
    // root whose waiting watch could not be set gets another try here with each batch.
    for (Root& root : roots_)
        if (!root.tree && root.waitWatch < 0)
            armRoot(root, true);
}

void DirectoryWatchThread::handle(const platform::InotifyEvent& event,
                                  std::map<std::uint32_t, std::string>& movedFrom) {
    // Checked before the lookup, because an overflow event belongs to no watch and would be
    // dropped there as unknown.
    if (event.mask & IN_Q_OVERFLOW) {
        queue_->markOverflow();
        return;
    }
    auto request = requests_.find(event.watch);
    // Events still queued for a watch that has been dropped end here.
    if (request == requests_.end())
        return;
    // The kernel sends this when a watch is gone, for example after its folder was deleted, so the
    // record must go too.
    if (event.mask & IN_IGNORED) {
        forgetWatch(event.watch);
        return;
    }
    // A copy, because the calls below can erase records from requests_ or change their paths, and
    // a reference could be left dangling.
    const DirectoryWatchRequest watched = request->second;
    // An event without a name is about the watched folder itself, not about an entry in it.
    if (event.name.empty()) {
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))
            handleSelf(event.watch, watched);
        return;
    }
    const std::string path = childPath(watched.path, event.name);
    if (excluded_.contains(path))
        return;
    // A folder watched only on the way to a root reports just the awaited names; events for its
    // other entries are dropped.
    const bool onTheWay = watched.names.count(event.name) != 0;
    if (!watched.tree && !onTheWay)
        return;
    if (watched.tree && (event.mask & IN_ISDIR)) {
        if (event.mask & IN_MOVED_FROM) {
            movedFrom[event.cookie] = path;
        } else if (event.mask & IN_MOVED_TO) {
            auto from = movedFrom.find(event.cookie);
            // Both halves of a rename carry the same cookie. A match means the folder stayed
            // within the watched trees: its watches moved with it and only their recorded paths
            // need changing. Without a match it came from outside and has no watches yet.
            if (from != movedFrom.end()) {
                renameWatches(from->second, path);
                movedFrom.erase(from);
            } else {
                watchTree(path);
            }
        } else if (event.mask & IN_CREATE) {
            watchTree(path); // with the folders made before its watch existed
        }
    }
    // Queued after watchTree, so whoever lists a new folder on seeing this change does so when its
    // watches have already been set up.
    if (const int action = actionOf(event.mask))
        queue_->push({action, path, (event.mask & IN_ISDIR) != 0});
    if (onTheWay)
        rearmRootsThrough(path);
}

void DirectoryWatchThread::handleSelf(int watch, const DirectoryWatchRequest& watched) {
    // A rule's own folder deleted or moved away: its tree's watches go, and
    // it is waited for again. Its rows stay as they are.
    for (Root& root : roots_) {
        // dropWatchesAt also sets root.tree to false, and armRoot then looks for the nearest
        // folder that still exists.
        if (root.tree && root.path == watched.path && watched.tree) {
            dropWatchesAt(root.path);
            armRoot(root, true);
        }
    }
    // A folder on the way down to a missing rule path: wait one step higher.
    if (requests_.count(watch) && !requests_[watch].tree)
        forgetWatch(watch);
    // Any other folder's removal is reported by its parent's watch.
}

// Called when an awaited name changed. With root "/a/b/c" waiting for "b" in "/a", an event for
// "/a/b" arms it again, now one step lower or on the tree itself. A root that is a file keeps its
// watch even when the file is deleted, since the watch is on the parent folder.
void DirectoryWatchThread::rearmRootsThrough(const std::string& path) {
    for (Root& root : roots_) {
        if (root.tree || !isAtOrBelow(root.path, path))
            continue;
        if (root.path == path && !isFolder(path) && root.waitWatch >= 0)
            continue; // a file rule's file: watched where it is
        armRoot(root, true);
    }
}

void DirectoryWatchThread::renameWatches(const std::string& from, const std::string& to) {
    for (auto& [watch, request] : requests_)
        if (isAtOrBelow(request.path, from))
            request.path = to + request.path.substr(from.size());
}

// False when the time runs out before run has ended.
bool DirectoryWatchThread::waitForEnd(int milliseconds) {
    std::unique_lock<std::mutex> lock(endMutex_);
    return endCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return ended_; });
}

std::size_t DirectoryWatchThread::watchCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& [watch, request] : requests_)
        count += request.tree ? 1 : 0;
    return count;
}

std::vector<std::string> DirectoryWatchThread::unwatchedFolders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {unwatched_.begin(), unwatched_.end()};
}

// Returns each folder that was tried, whether or not it is watched now. The set is emptied first
// because watchTree puts back those that meet the limit again; folders that no longer exist simply
// drop out.
std::vector<std::string> DirectoryWatchThread::retryUnwatched() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> retried(unwatched_.begin(), unwatched_.end());
    unwatched_.clear();
    for (const std::string& folder : retried)
        if (isFolder(folder))
            watchTree(folder);
    for (Root& root : roots_)
        if (!root.tree && root.waitWatch < 0)
            armRoot(root, true);
    return retried;
}

DirectoryChangeMonitor::DirectoryChangeMonitor(std::size_t capacity, AgentDataFolder excluded)
    : queue_(std::make_shared<DirectoryChangeQueue>(capacity)), excluded_(std::move(excluded)) {}

DirectoryChangeMonitor::~DirectoryChangeMonitor() { terminate(); }

// The mask counts only in the call that starts the thread; later calls just add roots to it. The
// lambda holds its own reference to the state, which therefore outlives this object if the thread
// does.
void DirectoryChangeMonitor::addDirectory(const std::string& path, bool, std::uint32_t mask, std::size_t) {
    if (!threadState_) {
        auto state = std::make_shared<DirectoryWatchThread>(queue_, mask, excluded_);
        thread_ = std::thread([state] { state->run(); });
        threadState_ = std::move(state);
    }
    threadState_->addRoot(path);
}

// Can be called again without effect, as the destructor does after an explicit call. The thread
// must be joined or detached before thread_ is destroyed or assigned anew, or the program would be
// ended. A detached thread may still push a change; it shares ownership of the queue, so the queue
// is still there.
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

// After an overflow the queue holds only part of what happened, so the rest is thrown away too.
// True tells the caller that changes are missing.
bool DirectoryChangeMonitor::checkOverflow() {
    if (!queue_->overflow())
        return false;
    queue_->clear();
    return true;
}

std::size_t DirectoryChangeMonitor::watchCount() const { return threadState_ ? threadState_->watchCount() : 0; }

std::vector<std::string> DirectoryChangeMonitor::unwatchedFolders() const {
    return threadState_ ? threadState_->unwatchedFolders() : std::vector<std::string>{};
}

// Runs on the calling thread. mutex_ puts it in line with the watch thread, so on return the
// events read by either before that point have been handled.
void DirectoryChangeMonitor::handleQueuedEvents() {
    if (threadState_)
        threadState_->handleQueuedEvents();
}

std::vector<std::string> DirectoryChangeMonitor::retryUnwatched() {
    return threadState_ ? threadState_->retryUnwatched() : std::vector<std::string>{};
}

} // namespace zarv::vrfm
