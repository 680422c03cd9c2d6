#pragma once

#include "platform/SocketInterrupter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarv::platform {

// Holds an exchange to one overall deadline: a thread of its own waits until
// the deadline passes and then cuts the exchange's published socket through
// the interrupter. Per-operation socket time-outs cannot do this: a peer that
// trickles bytes restarts them with every byte.
class DeadlineWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineWatchdog(SocketInterrupter& interrupter);
    // Stops the thread; a deadline that has not passed no longer fires.
    ~DeadlineWatchdog();
    DeadlineWatchdog(const DeadlineWatchdog&) = delete;
    DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;

    // Sets the deadline to now + bound, replacing an earlier one that has not
    // passed yet.
    void arm(Clock::duration bound);
    // True once the deadline passed and the socket was cut.
    bool expired() const;

private:
    void watch();

    SocketInterrupter& interrupter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool expired_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zarv::platform
