#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>

namespace zarv::scheduler {

// Schedules the backup plans' runs on the shared timer. Held by a shared
// pointer so that its notification slots can be tracked by its lifetime.
class ScheduleManager : public boost::enable_shared_from_this<ScheduleManager> {
public:
    ScheduleManager();
    ~ScheduleManager();
    ScheduleManager(const ScheduleManager&) = delete;
    ScheduleManager& operator=(const ScheduleManager&) = delete;

    void start();
    // Does nothing: the scheduled runs end with the shared timer, which the
    // agent's stop has dropped before.
    void stop();
    bool isStarted() const { return started_; }

private:
    std::atomic<bool> started_{false};
};

} // namespace zarv::scheduler
