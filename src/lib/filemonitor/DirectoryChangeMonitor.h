#pragma once

#include "filemonitor/AgentDataFolder.h"
#include "filemonitor/DirectoryChangeQueue.h"
#include "platform/Inotify.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarv::vrfm {

// One watched folder: part of a watched tree (every change reported), or a
// folder watched only for some of its names (a file rule's file, the next
// step down to a rule path that is missing).
struct DirectoryWatchRequest {
    std::string path; // without a trailing '/'
    bool tree = false;
    std::set<std::string> names;
};

// The state shared by the monitor and its watch thread: one inotify instance
// for every watched folder and the event that ends the thread. The thread
// holds it by shared pointer, so it stays valid should the thread outlive
// the monitor's wait for its end.
class DirectoryWatchThread {
public:
    DirectoryWatchThread(std::shared_ptr<DirectoryChangeQueue> queue, std::uint32_t mask,
                         AgentDataFolder excluded);

    // Watches a rule's path: a folder with every folder below it (links not
    // followed, the agent's data folder left out); a file through its folder;
    // a missing path through its nearest existing ancestor until it is made.
    void addRoot(const std::string& path);
    // Waits for notifications until termination is requested.
    void run();
    // Reads and queues (on the calling thread) the notifications the kernel
    // holds now, none that come in meanwhile.
    void handleQueuedEvents();
    void requestTermination() { terminateEvent_.signal(); }
    // Waits at most that long for run() to end; whether it has.
    bool waitForEnd(int milliseconds);
    // How many folders of the rules' trees are watched.
    std::size_t watchCount() const;
    // The folders whose subtree could not be watched (the watch limit).
    std::vector<std::string> unwatchedFolders() const;
    // Tries the unwatched folders' watches again; the folders that were
    // unwatched, for reconciliation (changes in them went unseen).
    std::vector<std::string> retryUnwatched();

private:
    // A rule path: watched as a tree while it is a folder; otherwise the
    // folder watched for the way down to it (-1 when none could be watched).
    struct Root {
        std::string path;
        bool tree = false;
        int waitWatch = -1;
        std::string waitName;
    };

    // How long a folder's move out waits for its other half to be queued.
    static constexpr int kMovePairWaitMilliseconds = 100;

    void readAndHandle(bool onlyQueuedNow);
    void armRoot(Root& root, bool reportAppearance);
    void disarmWait(Root& root);
    // A folder of a tree's walk: the watch it was given, or -1 and the error.
    struct WalkedFolder {
        std::string path;
        int watch = -1;
        int error = 0;
    };
    // A tree of more than kFoldersBeforeHelpers folders is walked by
    // kWatchWalkHelpers more threads as well: the walk is one watch and one
    // listing a folder, each a lookup of its whole path.
    static constexpr std::size_t kFoldersBeforeHelpers = 64;
    static constexpr std::size_t kWatchWalkHelpers = 3;

    void watchTree(const std::string& path);
    // Watches each folder of the tree, then lists it for its subfolders (a
    // folder not watched is not walked): what each watch gave, in no set
    // order. Touches no member but the inotify instance and the exclusion.
    std::vector<WalkedFolder> walkTree(const std::string& root);
    WalkedFolder watchFolder(const std::string& path, std::vector<std::string>& subfolders);
    // A folder watched for one name to appear (a tree's folders are watched
    // by watchTree): the watch, or -1.
    int watchForName(const std::string& folder, const std::string& name);
    void recordWatch(int watch, const std::string& path, bool tree, const std::string& name);
    void forgetWatch(int watch);
    void dropWatchesAt(const std::string& path);
    void handle(const platform::InotifyEvent& event, std::map<std::uint32_t, std::string>& movedFrom);
    void handleSelf(int watch, const DirectoryWatchRequest& watched);
    void rearmRootsThrough(const std::string& path);
    void renameWatches(const std::string& from, const std::string& to);

    std::shared_ptr<DirectoryChangeQueue> queue_;
    const std::uint32_t mask_;
    const AgentDataFolder excluded_;
    platform::Inotify inotify_;
    platform::CountingEvent terminateEvent_;
    mutable std::mutex mutex_;
    std::map<int, DirectoryWatchRequest> requests_;
    std::vector<Root> roots_;
    std::set<std::string> unwatched_;
    std::mutex endMutex_;
    std::condition_variable endCondition_;
    bool ended_ = false;
};

// Watches folders with their subtrees on a thread of its own and fills a
// bounded queue with the changes.
class DirectoryChangeMonitor {
public:
    // The notification mask: create, delete, modify, attribute, close after
    // write, moved from and to, delete-self and move-self; links not followed.
    static const std::uint32_t kDefaultMask;
    static constexpr int kTerminationWaitMilliseconds = 10000;

    explicit DirectoryChangeMonitor(std::size_t capacity, AgentDataFolder excluded = AgentDataFolder(""));
    ~DirectoryChangeMonitor();
    DirectoryChangeMonitor(const DirectoryChangeMonitor&) = delete;
    DirectoryChangeMonitor& operator=(const DirectoryChangeMonitor&) = delete;

    // Starts the watch thread on first use and watches the rule's path (see
    // DirectoryWatchThread::addRoot; subtree is always taken). bufferSize is
    // kept for the callers' sake: the kernel sizes its own queue.
    void addDirectory(const std::string& path, bool subtree, std::uint32_t mask = kDefaultMask,
                      std::size_t bufferSize = 16384);
    // Ends the watch thread (waiting at most kTerminationWaitMilliseconds).
    void terminate();
    void pushChange(int action, const std::string& path);
    // Every change the kernel has queued so far is in the queue on return
    // (read on the calling thread); nothing that comes in meanwhile waits,
    // but the other half of a folder's rename, for a moment.
    void handleQueuedEvents();
    bool popChange(int& action, std::string& path);
    // The overflow flag; when it was set, the queue is emptied first.
    bool checkOverflow();
    DirectoryChangeQueue& queue() { return *queue_; }
    std::size_t watchCount() const;
    std::vector<std::string> unwatchedFolders() const;
    std::vector<std::string> retryUnwatched();

private:
    std::shared_ptr<DirectoryChangeQueue> queue_;
    AgentDataFolder excluded_;
    std::shared_ptr<DirectoryWatchThread> threadState_;
    std::thread thread_;
};

} // namespace zarv::vrfm
