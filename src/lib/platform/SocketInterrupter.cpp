#include "platform/SocketInterrupter.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zarv::platform {

void SocketInterrupter::publish(int fd) {
    std::lock_guard lock(mutex_);
    if (fd < 0)
        return;
    published_[std::this_thread::get_id()] = fd;
    if (interrupted_)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketInterrupter::withdraw() {
    std::lock_guard lock(mutex_);
    published_.erase(std::this_thread::get_id());
}

void SocketInterrupter::interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    for (const auto& [thread, fd] : published_)
        ::shutdown(fd, SHUT_RDWR);
}

bool SocketInterrupter::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

void SocketInterrupter::reset() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
}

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
