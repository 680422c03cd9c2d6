/*
 * Keeps one slot per publishing thread and, on interrupt, shuts down the sockets found there.
 * Shutting down rather than closing wakes the blocked thread while leaving the descriptor for its
 * owner to close. The interrupted flag stays set until reset, so later sockets are cut off too.
 */
#include "platform/SocketInterrupter.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zarv::platform {

void SocketInterrupter::publish(int fd) {
    std::lock_guard lock(mutex_);
    if (fd < 0)
        return;
    const std::thread::id self = std::this_thread::get_id();
    Published* vacant = nullptr;
    Published* own = nullptr;
    for (Published& entry : published_) {
        if (entry.thread == self)
            own = &entry;
        else if (entry.fd < 0 && !vacant)
            vacant = &entry;
    }
    // A thread reuses its own slot first, then one withdrawn by another thread; the list grows
    // only when neither exists.
    if (!own)
        own = vacant ? vacant : &published_.emplace_back();
    own->thread = self;
    own->fd = fd;
    if (interrupted_)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketInterrupter::withdraw() {
    std::lock_guard lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    for (Published& entry : published_) {
        if (entry.thread == self)
            entry.fd = -1;
    }
}

void SocketInterrupter::interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    for (const Published& entry : published_) {
        if (entry.fd >= 0)
            ::shutdown(entry.fd, SHUT_RDWR);
    }
}

bool SocketInterrupter::interrupted() const {
    return interrupted_;
}

void SocketInterrupter::reset() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
}

// If dup fails, fd_ is -1: publish ignores it and the destructor skips the close.
PublishedDuplicate::PublishedDuplicate(SocketInterrupter& interrupter, int fd)
    : interrupter_(interrupter), fd_(::dup(fd)) {
    interrupter_.publish(fd_);
}

PublishedDuplicate::~PublishedDuplicate() {
    interrupter_.withdraw();
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace zarv::platform
