#include "DoubleConnectionState.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace zarv::test {

namespace {
// The client has read every reply before it sends its next request, so a
// reply of a few hundred bytes fits its socket at once; this only bounds a
// client that stopped reading.
constexpr int kSendWaitMs = 5000;
} // namespace

void DoubleConnectionState::setIdle(bool idle) {
    idle_ = idle;
    if (idle && closable())
        close();
}

void DoubleConnectionState::closeWhenIdle() {
    closeWhenIdle_ = true;
    if (closable())
        close();
}

void DoubleConnectionState::close() const {
    ::shutdown(fd_, SHUT_RDWR);
}

void DoubleConnectionState::replyHandedOver() {
    std::lock_guard<std::mutex> lock(mutex_);
    replyOwed_ = true;
}

void DoubleConnectionState::sendReply(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        pollfd writable{fd_, POLLOUT, 0};
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&writable, 1, kSendWaitMs) > 0)
            continue;
        close();
        break;
    }
    replyEnded();
}

void DoubleConnectionState::dropReply() {
    close();
    replyEnded();
}

void DoubleConnectionState::replyEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replyOwed_ = false;
    }
    replyGone_.notify_all();
    if (closable())
        close();
}

void DoubleConnectionState::awaitReply() {
    std::unique_lock<std::mutex> lock(mutex_);
    replyGone_.wait(lock, [&] { return !replyOwed_; });
}

} // namespace zarv::test
