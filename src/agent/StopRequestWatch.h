#pragma once

#include "platform/SocketInterrupter.h"

#include <atomic>
#include <thread>

namespace zarv {

// Lets a stop request (SIGINT, SIGQUIT, SIGTERM) cut a blocking exchange of
// the start-up short. Every thread keeps those signals blocked and the main
// thread takes them with sigwait once the start-up is done; while the watch
// lives, a thread of its own takes a request instead, interrupts the exchange
// and, when the watch ends, raises the request again, so that the agent still
// stops in order once its start-up is done.
class StopRequestWatch {
public:
    explicit StopRequestWatch(platform::SocketInterrupter& interrupter);
    ~StopRequestWatch();
    StopRequestWatch(const StopRequestWatch&) = delete;
    StopRequestWatch& operator=(const StopRequestWatch&) = delete;

private:
    void watch();

    platform::SocketInterrupter& interrupter_;
    std::atomic<bool> ending_{false};
    int request_ = 0;
    std::thread thread_;
};

} // namespace zarv
