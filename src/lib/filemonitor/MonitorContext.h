#pragma once

#include "filemonitor/DirectoryChangeMonitor.h"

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
    // A folder whose changes may have gone unseen (a rule's folder made
    // again, a folder that could not be watched): its tree is walked.
    virtual void onTreeToReconcile(const std::string& folder) { onPathChanged(folder); }
    // The folders the watch limit leaves unwatched now (empty: all watched).
    virtual void onUnwatchedFolders(const std::vector<std::string>&) {}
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

    void startWatching(DirectoryChangeListener* listener, const std::vector<std::string>& directories);
    // Dispatches changes while the run flag is set and no overflow asked for
    // a full rescan.
    // Every unwatched-check period it tries the unwatched folders' watches
    // again and has them reconciled.
    void watchLoop();
    // Waits at most that long (-1: without limit) for one change.
    void processNextChange(int timeoutMilliseconds = -1);
    // Tries the unwatched folders again, has them reconciled and reports
    // those still unwatched.
    void checkUnwatched();
    void stopWatching();

    // Whether the last wait loop ended because changes were lost to an
    // overflow, so that everything must be scanned again.
    bool rescanRequested() const { return rescanRequested_; }
    const std::vector<std::string>& directories() const { return directories_; }
    std::shared_ptr<MonitorData> data() const { return data_; }

    // Linux has no short names.
    static std::string getShortname(const std::string&) { return {}; }

private:
    void dispatch(int action, std::string path);
    void reportUnwatched();

    DirectoryChangeListener* listener_ = nullptr;
    std::vector<std::string> directories_;
    std::shared_ptr<MonitorData> data_;
    AgentDataFolder excluded_;
    bool rescanRequested_ = false;
};

} // namespace zarv::vrfm
