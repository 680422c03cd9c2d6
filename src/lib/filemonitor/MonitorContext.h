#pragma once

#include "filemonitor/ChangeBarrier.h"
#include "filemonitor/DirectoryChangeMonitor.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::platform {
class NamedEvent;
}

namespace zarv::vrfm {

// Receives, on the monitor thread, each folder that a change names.
class DirectoryChangeListener {
public:
    virtual ~DirectoryChangeListener() = default;
    virtual void onPathChanged(const std::string& folder) = 0;
    // The folders of a batch of changes, each once, in the order of their
    // first change: recorded together.
    virtual void onPathsChanged(const std::vector<std::string>& folders) {
        for (const std::string& folder : folders)
            onPathChanged(folder);
    }
    // A folder whose changes may have gone unseen (a rule's folder made
    // again, a folder that could not be watched): its tree is walked.
    virtual void onTreeToReconcile(const std::string& folder) { onPathChanged(folder); }
    // The folders the watch limit leaves unwatched now (empty: all watched).
    virtual void onUnwatchedFolders(const std::vector<std::string>&) {}
    // How many folders failed catalog writes left unrecorded.
    virtual std::size_t unrecordedFolders() const { return 0; }
    // Reconciles them again; how many are still unrecorded.
    virtual std::size_t retryUnrecorded() { return 0; }
};

// The watch of one monitor run: the directory change monitor and, while the
// wait loop runs, the stop event "VRFM_StopEvent".
struct MonitorData {
    explicit MonitorData(AgentDataFolder excluded) : monitor(std::make_unique<DirectoryChangeMonitor>(2000, excluded)) {}

    std::shared_ptr<platform::NamedEvent> stopEvent;
    std::unique_ptr<DirectoryChangeMonitor> monitor;
};

// The file monitor's side of the directory watch: starts and stops it and,
// on the monitor thread, waits for changes and hands each one's folder to the
// listener.
class MonitorContext {
public:
    static constexpr std::size_t kQueueCapacity = 2000;
    static constexpr std::size_t kReadBufferSize = 16384;
    // The most changes taken from the queue and dispatched together.
    static constexpr std::size_t kDispatchBatch = 256;

    void startWatching(DirectoryChangeListener* listener, const std::vector<std::string>& directories);
    // The jobs' requests this context answers in its wait loop (none: not answered).
    void setChangeBarrier(ChangeBarrier* barrier) { barrier_ = barrier; }
    // Dispatches changes while the run flag is set and no overflow asked for
    // a full rescan.
    // Every unwatched-check period it tries the unwatched folders' watches
    // again and has them reconciled.
    void watchLoop();
    // Waits at most that long (-1: without limit) for a change or a job's
    // request; dispatches the changes waiting then (up to a batch) or
    // answers the request.
    void processNextChange(int timeoutMilliseconds = -1);
    // Tries the unwatched folders again, has them reconciled and reports
    // those still unwatched.
    void checkUnwatched();
    // Has the folders that failed catalog writes left unrecorded reconciled
    // again when their time has come (or now); passes the tickets they held
    // once none is left.
    void retryUnrecorded(bool now = false);
    // A ticket that passes only once no folder is left unrecorded (the
    // scan's, when the scan could not record everything).
    void holdTicket(std::uint64_t ticket);
    // Between two tries of the unrecorded folders: the first try soon, then
    // less often while the catalog takes no writes; while a job waits, soon.
    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLongestRetry{30000};
    void stopWatching();

    // Whether the last wait loop ended because changes were lost to an
    // overflow, so that everything must be scanned again.
    bool rescanRequested() const { return rescanRequested_; }
    const std::vector<std::string>& directories() const { return directories_; }
    std::shared_ptr<MonitorData> data() const { return data_; }

    // Linux has no short names.
    static std::string getShortname(const std::string&) { return {}; }

private:
    // Takes up to that many changes and dispatches their folders; how many it took.
    std::size_t dispatchBatch(std::size_t most);
    // Records every change the kernel had queued when the jobs asked, then
    // passes their tickets (an overflow leaves them to the rescan).
    void answerChangeBarrier();
    void reportUnwatched();
    void passHeldTicket();

    DirectoryChangeListener* listener_ = nullptr;
    ChangeBarrier* barrier_ = nullptr;
    std::vector<std::string> directories_;
    std::shared_ptr<MonitorData> data_;
    AgentDataFolder excluded_;
    bool rescanRequested_ = false;
    std::uint64_t heldTicket_ = 0;
    std::chrono::steady_clock::time_point nextRetry_{};
    std::chrono::milliseconds retryDelay_ = kFirstRetry;
};

} // namespace zarv::vrfm
