/*
 * Hands out rising ticket numbers and remembers the highest one passed, so a ticket has passed
 * once passed_ reaches it. A waiter calls request and then waitPassed with the number; the monitor
 * side calls takeRequests, does its work and calls pass with the number it got. The state decides
 * whether a request wakes the monitor, only counts, or passes at once.
 */
#include "filemonitor/ChangeBarrier.h"

#include <algorithm>

namespace zarv::vrfm {

void ChangeBarrier::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Open;
}

void ChangeBarrier::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Held;
    while (wake_.take()) {
    }
}

void ChangeBarrier::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Closed;
    passed_ = requested_;
    while (wake_.take()) {
    }
    passedCondition_.notify_all();
}

std::uint64_t ChangeBarrier::request() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    if (state_ == State::Open) {
        wake_.signal();
    } else if (state_ == State::Closed) {
        passed_ = ticket;
        passedCondition_.notify_all();
    }
    return ticket;
}

std::uint64_t ChangeBarrier::takeRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests collapse: with tickets 5, 6 and 7 open, one call drains the wake-ups and returns 7,
    // and pass(7) releases all three waiters. Draining and reading share one lock, so no request
    // can lose its wake-up in between.
    while (wake_.take()) {
    }
    return requested_;
}

std::uint64_t ChangeBarrier::requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

void ChangeBarrier::pass(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps passed_ from going back when close has already passed a later ticket.
    passed_ = std::max(passed_, ticket);
    passedCondition_.notify_all();
}

bool ChangeBarrier::holdsTickets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_ < requested_;
}

bool ChangeBarrier::waitPassed(std::uint64_t ticket, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return passedCondition_.wait_for(lock, limit, [&] { return passed_ >= ticket; });
}

void ChangeBarrier::setWaitingChanges(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingChanges_ = count;
}

std::size_t ChangeBarrier::waitingChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingChanges_;
}

} // namespace zarv::vrfm
