#pragma once

#include "filemonitor/AgentDataFolder.h"
#include "filemonitor/DirectoryChangeQueue.h"
#include "platform/Inotify.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarv::vrfm {

// One watched folder (or file, for a file rule).
struct DirectoryWatchRequest {
    std::string path; // without a trailing '/'
    bool directory = true;
};

// The state shared by the monitor and its watch thread: one inotify instance
// for every watched folder and the event that ends the thread. The thread
// holds it by shared pointer, so it stays valid should the thread outlive
// the monitor's wait for its end.
class DirectoryWatchThread {
public:
    DirectoryWatchThread(std::shared_ptr<DirectoryChangeQueue> queue, std::uint32_t mask,
                         AgentDataFolder excluded);

    // Watches the path and, when subtree is set, every folder below it (links
    // not followed, the agent's data folder left out).
    void addRequest(const std::string& path, bool subtree);
    // Waits for notifications until termination is requested.
    void run();
    void requestTermination() { terminateEvent_.signal(); }
    // Waits at most that long for run() to end; whether it has.
    bool waitForEnd(int milliseconds);
    std::size_t watchCount() const;

private:
    void watchTree(const std::string& path);
    bool watchOne(const std::string& path, bool directory);
    void handle(const platform::InotifyEvent& event, std::map<std::uint32_t, std::string>& movedFrom);
    void renameWatches(const std::string& from, const std::string& to);

    std::shared_ptr<DirectoryChangeQueue> queue_;
    const std::uint32_t mask_;
    const AgentDataFolder excluded_;
    platform::Inotify inotify_;
    platform::CountingEvent terminateEvent_;
    mutable std::mutex mutex_;
    std::map<int, DirectoryWatchRequest> requests_;
    bool limitReported_ = false;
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

    // Starts the watch thread on first use. A folder that cannot be watched
    // is left out. bufferSize is kept for the callers' sake: the kernel sizes
    // its own queue.
    void addDirectory(const std::string& path, bool subtree, std::uint32_t mask = kDefaultMask,
                      std::size_t bufferSize = 16384);
    // Ends the watch thread (waiting at most kTerminationWaitMilliseconds).
    void terminate();
    void pushChange(int action, const std::string& path);
    bool popChange(int& action, std::string& path);
    // The overflow flag; when it was set, the queue is emptied first.
    bool checkOverflow();
    DirectoryChangeQueue& queue() { return *queue_; }
    std::size_t watchCount() const;

private:
    std::shared_ptr<DirectoryChangeQueue> queue_;
    AgentDataFolder excluded_;
    std::shared_ptr<DirectoryWatchThread> threadState_;
    std::thread thread_;
};

} // namespace zarv::vrfm
