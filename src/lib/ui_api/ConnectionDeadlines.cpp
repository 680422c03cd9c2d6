/*
 * Connection threads enter their watches in a shared set and arm or disarm them, while one thread
 * sleeps until the earliest armed deadline and shuts down the sockets that are due. One mutex
 * guards the set, the flags and each watch's deadline, and the condition variable tells the thread
 * when to look again.
 */
#include "ui_api/ConnectionDeadlines.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zarv::ui_api {

ConnectionDeadlines::ConnectionDeadlines() : thread_([this] { watchDeadlines(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ConnectionDeadlines::cutAll() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Watch* watch : watched_)
        cut(*watch);
}

bool ConnectionDeadlines::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void ConnectionDeadlines::cut(Watch& watch) {
    if (watch.cut_)
        return;
    // Set once and not reset, so a later arm() does nothing and disarm() reports the cut.
    watch.cut_ = true;
    // Shutdown acts on the connection itself, so a read blocked on the original descriptor returns
    // too.
    if (watch.fd_ >= 0)
        ::shutdown(watch.fd_, SHUT_RDWR);
}

void ConnectionDeadlines::watchDeadlines() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (Watch* watch : watched_) {
            if (watch->cut_ || watch->deadline_ == Clock::time_point::max())
                continue;
            if (watch->deadline_ <= now)
                cut(*watch);
            else if (watch->deadline_ < next)
                next = watch->deadline_;
        }
        // Nothing is armed: sleep until arm() or the destructor notifies.
        if (next == Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
    }
}

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int fd) : owner_(owner), fd_(::dup(fd)) {
    std::lock_guard lock(owner_.mutex_);
    owner_.watched_.insert(this);
    // A failed dup() leaves nothing to shut down, so the watch counts as cut from the start.
    if (owner_.stopped_ || fd_ < 0)
        owner_.cut(*this);
}

ConnectionDeadlines::Watch::~Watch() {
    {
        // Leaves the set before the descriptor is closed, or the thread could shut down a reused
        // number.
        std::lock_guard lock(owner_.mutex_);
        owner_.watched_.erase(this);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

void ConnectionDeadlines::Watch::arm(Clock::time_point deadline) {
    {
        std::lock_guard lock(owner_.mutex_);
        if (cut_)
            return;
        deadline_ = deadline;
    }
    owner_.changed_.notify_all();
}

bool ConnectionDeadlines::Watch::disarm() {
    std::lock_guard lock(owner_.mutex_);
    deadline_ = Clock::time_point::max();
    return !cut_;
}

} // namespace zarv::ui_api
