#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>

namespace zarv::backup {

// Collects the live status the user interface shows. Held by a shared
// pointer so that its notification slots can be tracked by its lifetime.
class StatusManager : public boost::enable_shared_from_this<StatusManager> {
public:
    StatusManager();
    ~StatusManager();
    StatusManager(const StatusManager&) = delete;
    StatusManager& operator=(const StatusManager&) = delete;

    void start();
    // Wakes waiting status requests and ends the storage-status poller.
    void stop();
    bool isRunning() const;

private:
    mutable std::mutex mutex_;
    bool running_ = false;
};

} // namespace zarv::backup
