/*
 * One thread sleeps on a condition variable until the armed deadline passes, then interrupts the
 * socket once and ends.
 */
#include "platform/DeadlineWatchdog.h"

namespace zarv::platform {

// thread_ is declared last, so the mutex and the flags exist before watch() uses them.
DeadlineWatchdog::DeadlineWatchdog(SocketInterrupter& interrupter)
    : interrupter_(interrupter), thread_([this] { watch(); }) {}

DeadlineWatchdog::~DeadlineWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DeadlineWatchdog::arm(Clock::duration bound) {
    {
        std::lock_guard lock(mutex_);
        if (expired_)
            return;
        deadline_ = Clock::now() + bound;
    }
    changed_.notify_all();
}

bool DeadlineWatchdog::expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

void DeadlineWatchdog::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (deadline_ == Clock::time_point::max()) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        expired_ = true;
        // Released first so that arm() and expired() need not wait for the interrupter.
        lock.unlock();
        interrupter_.interrupt();
        return;
    }
}

} // namespace zarv::platform
