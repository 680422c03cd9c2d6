#include "platform/SocketInterrupter.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zarv::platform {

void SocketInterrupter::publish(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    if (interrupted_ && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void SocketInterrupter::withdraw() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

void SocketInterrupter::interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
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
