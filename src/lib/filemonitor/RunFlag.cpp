/*
 * Keeps one atomic flag for the process; clearing it stores false before setting the event, so a
 * woken waiter reads false.
 */
#include "filemonitor/RunFlag.h"

#include "platform/NamedEvent.h"

#include <atomic>

namespace zarv::vrfm {

namespace {
std::atomic<bool> runFlag{false};
}

void setFileMonitorRunning(bool running) {
    runFlag = running;
    if (!running)
        if (auto stopEvent = platform::NamedEvent::open(kStopEventName))
            stopEvent->set();
}

bool isFileMonitorRunning() { return runFlag; }

} // namespace zarv::vrfm
