/*
 * One thread blocks in epoll_wait and calls the ready callback with the id of whatever fired; an
 * eventfd in the same epoll set carries the order to end. Arming and forgetting go straight to
 * epoll from the calling thread, so no table of connections and no lock is kept here.
 */
#include "IdlePoller.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zarv::test {

namespace {
// Reserved for the eventfd: a connection armed with this id would end the thread.
constexpr std::uint64_t kWakeId = ~std::uint64_t(0);
constexpr int kEventsAtOnce = 64;
} // namespace

IdlePoller::IdlePoller(std::function<void(std::uint64_t id)> ready)
    : ready_(std::move(ready)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (epoll_ < 0 || wake_ < 0)
        throw Poco::SystemException("cannot make the connection poller");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    // Started last, as run() uses both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

IdlePoller::~IdlePoller() {
    stop();
    ::close(wake_);
    ::close(epoll_);
}

void IdlePoller::stop() {
    // The destructor calls stop() again after an explicit one; a second join would throw.
    std::call_once(stopped_, [this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
        thread_.join();
    });
}

void IdlePoller::arm(int fd, std::uint64_t id) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    // A one-shot descriptor that fired stays registered but disabled, so re-arming modifies it;
    // ENOENT means it is new or was forgotten, and it is added.
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 &&
        (errno != ENOENT || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0))
        throw Poco::IOException("cannot watch the connection", std::to_string(fd));
}

void IdlePoller::forget(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void IdlePoller::run() {
    epoll_event events[kEventsAtOnce];
    for (;;) {
        const int count = ::epoll_wait(epoll_, events, kEventsAtOnce, -1);
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeId)
                return;
            ready_(events[i].data.u64);
        }
    }
}

} // namespace zarv::test
