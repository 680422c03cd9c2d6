#pragma once

#include "platform/Inotify.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zarv::vrfm {

// Lets a backup job wait until the file monitor has recorded every change
// the kernel had queued when the job asked, and never for a later one. Each
// request is a ticket; the monitor thread takes the requests, records what
// was queued up to then and passes the newest ticket it took. A run that
// ends early (a restart) leaves its tickets to the next run, whose full scan
// passes them; while the monitor is stopped, tickets pass at once.
class ChangeBarrier {
public:
    // A monitor run answers the tickets from now on.
    void open();
    // The run ended, another follows: tickets wait for it.
    void hold();
    // Nothing watches: every ticket so far passes, and later ones at once.
    void close();
    // A new ticket; wakes the monitor thread.
    std::uint64_t request();
    // The newest ticket requested, its wake-up taken (monitor thread).
    std::uint64_t takeRequests();
    // The newest ticket requested so far.
    std::uint64_t requested() const;
    // Passes that ticket and every earlier one.
    void pass(std::uint64_t ticket);
    // Whether a requested ticket has not passed yet.
    bool holdsTickets() const;
    // Whether the ticket passed within the limit.
    bool waitPassed(std::uint64_t ticket, std::chrono::milliseconds limit);
    // Readable while a request waits to be taken.
    int descriptor() const { return wake_.descriptor(); }

    // The changes (one a folder) waiting in the monitor's queue or being
    // recorded, when the monitor thread last looked (for the job's trace line).
    void setWaitingChanges(std::size_t count);
    std::size_t waitingChanges() const;

private:
    enum class State { Closed, Open, Held };

    mutable std::mutex mutex_;
    std::condition_variable passedCondition_;
    std::uint64_t requested_ = 0;
    std::uint64_t passed_ = 0;
    State state_ = State::Closed;
    std::size_t waitingChanges_ = 0;
    platform::CountingEvent wake_;
};

} // namespace zarv::vrfm
