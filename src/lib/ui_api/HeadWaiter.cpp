#include "ui_api/HeadWaiter.h"

#include "ui_api/RequestFraming.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace zarv::ui_api {

namespace {

constexpr int kEvents = 64;

} // namespace

HeadWaiter::HeadWaiter(Ready ready)
    : ready_(std::move(ready)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
}

HeadWaiter::~HeadWaiter() {
    stop();
    ::close(epoll_);
    ::close(wake_);
}

void HeadWaiter::wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline) {
    const int fd = socket.impl()->sockfd();
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || waiting_.size() >= kMaxWaiting || waiting_.count(fd) != 0)
            return; // the last copy of the socket goes: closed
        waiting_.emplace(fd, Waiting{socket, deadline, socket.secure()});
        // Edge-triggered: every new arrival wakes us, bytes already there included.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            waiting_.erase(fd);
            return;
        }
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one)); // its deadline may be the next
}

void HeadWaiter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
    // A hand-over still under way would start a connection thread while the
    // server's owner joins them: each would wait for the other.
    std::call_once(joined_, [this] { thread_.join(); });
}

void HeadWaiter::forget(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
}

HeadWaiter::Verdict HeadWaiter::look(int fd, bool secure) {
    std::string bytes(secure ? 1 : kMaxRequestHead, '\0');
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Verdict::waitOn : Verdict::close;
    if (got == 0)
        return Verdict::close; // the client closed without a whole head
    if (secure || static_cast<std::size_t>(got) >= kMaxRequestHead)
        return Verdict::ready; // a head too long is refused on the thread
    bytes.resize(static_cast<std::size_t>(got));
    return holdsWholeRequestHead(bytes) ? Verdict::ready : Verdict::waitOn;
}

int HeadWaiter::closeOverdue() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<int> overdue;
    for (const auto& [fd, waiting] : waiting_) {
        if (waiting.deadline <= now)
            overdue.push_back(fd);
        else
            next = std::min(next, waiting.deadline);
    }
    for (const int fd : overdue)
        forget(fd);
    if (next == Clock::time_point::max())
        return -1;
    // Rounded up: waking a moment early would only sleep again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void HeadWaiter::run() {
    epoll_event events[kEvents];
    int timeout = -1;
    for (;;) {
        const int count = ::epoll_wait(epoll_, events, kEvents, timeout);
        std::vector<Poco::Net::StreamSocket> whole;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                for (const auto& [fd, waiting] : waiting_)
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                waiting_.clear();
                return;
            }
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::uint64_t drained = 0;
                    (void)::read(wake_, &drained, sizeof(drained));
                    continue;
                }
                const auto found = waiting_.find(fd);
                if (found == waiting_.end())
                    continue;
                const Verdict verdict = look(fd, found->second.secure);
                if (verdict == Verdict::ready)
                    whole.push_back(found->second.socket);
                if (verdict != Verdict::waitOn)
                    forget(fd);
            }
            timeout = closeOverdue();
        }
        for (const Poco::Net::StreamSocket& socket : whole)
            ready_(socket);
    }
}

} // namespace zarv::ui_api
