/*
 * Connections enter through wait(), which may run on any thread, and stay in a map keyed by
 * descriptor until the poller thread finds a whole head, a closed peer or a passed deadline. Each
 * round of the thread collects the descriptors to look at under the mutex, examines them without
 * it, and applies the verdicts under it again. Whole connections are then handed on with the mutex
 * free. An eventfd in the same epoll set wakes the thread for a stop, for bytes epoll won't
 * report, or for an earlier deadline.
 */
#include "ui_api/HeadPoller.h"

#include "ui_api/RequestFraming.h"
#include "ui_api/TlsStreamSocketImpl.h"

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
// The longest the thread sleeps, even with nothing waiting: a connection
// whose deadline is later than the thread's next wake needs no wake of its
// own, which spares one for most.
constexpr std::chrono::seconds kLongestSleep{1};

} // namespace

HeadPoller::HeadPoller(Ready ready, Clock::duration afterFirstBytes, std::atomic<std::size_t>& waitingTotal,
                       std::size_t maxWaiting)
    : ready_(std::move(ready)), afterFirstBytes_(afterFirstBytes), waitingTotal_(waitingTotal),
      maxWaiting_(maxWaiting), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    // The wake descriptor sits among the connections' descriptors, so run() tells it apart by
    // number.
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    // Started last, once the wake descriptor is registered and the other members are set.
    thread_ = std::thread([this] { run(); });
}

HeadPoller::~HeadPoller() {
    // Joins the thread before the descriptors it sleeps on are closed.
    stop();
    ::close(epoll_);
    ::close(wake_);
}

void HeadPoller::wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline) {
    const int fd = socket.impl()->sockfd();
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || waiting_.count(fd) != 0)
            return; // the last copy of the socket goes: closed
        // Counts first and takes it back if over the limit, so pollers adding at the same time
        // cannot exceed it together. With a limit of 512, the add that finds 512 already there is
        // refused.
        if (waitingTotal_.fetch_add(1) >= maxWaiting_) {
            --waitingTotal_;
            return;
        }
        auto* tls = dynamic_cast<TlsStreamSocketImpl*>(socket.impl());
        // The entry goes in before epoll knows the descriptor; both happen under the mutex, so the
        // thread finds the entry when an event comes.
        waiting_.emplace(fd, Waiting{socket, deadline, tls, tls && !tls->handshaken()});
        if (!watch(EPOLL_CTL_ADD, fd, false)) {
            waiting_.erase(fd);
            --waitingTotal_;
            return;
        }
        // Bytes already inside the TLS socket raise no event, so the thread is told of them.
        // Otherwise it needs waking only for a deadline before its next planned look.
        if (tls && tls->available() > 0)
            added_.push_back(fd);
        else if (deadline >= wakeBy_)
            return;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
}

void HeadPoller::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set before the wake below, so the woken thread sees it and ends.
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof(one));
    // A hand-over still under way would start a connection thread while the
    // server's owner joins them: each would wait for the other.
    std::call_once(joined_, [this] { thread_.join(); });
}

// Edge-triggered: every new arrival wakes us, bytes already there included;
// with `writes`, so does new room to write.
bool HeadPoller::watch(int operation, int fd, bool writes) const {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? static_cast<std::uint32_t>(EPOLLOUT) : 0U);
    event.data.fd = fd;
    return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
}

// Unregisters before erasing: a copy handed on keeps the descriptor open, and epoll would go on
// reporting it. Erase returns 0 or 1, so the shared count drops only for an entry that was there.
void HeadPoller::forget(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    waitingTotal_ -= waiting_.erase(fd);
}

HeadPoller::Verdict HeadPoller::look(int fd, Waiting& waiting) const {
    return waiting.tls ? lookTls(fd, waiting) : lookPlain(fd);
}

namespace {

// A head too long is refused on the connection thread.
bool isReady(std::string_view bytes) {
    return bytes.size() >= kMaxRequestHead || holdsWholeRequestHead(bytes);
}

} // namespace

HeadPoller::Verdict HeadPoller::lookPlain(int fd) {
    std::string bytes(kMaxRequestHead, '\0');
    // Peeking leaves the bytes for the connection thread, and each look sees the head from its
    // start again.
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Verdict::waitOn : Verdict::close;
    if (got == 0)
        return Verdict::close; // the client closed without a whole head
    bytes.resize(static_cast<std::size_t>(got));
    return isReady(bytes) ? Verdict::ready : Verdict::waitOn;
}

HeadPoller::Verdict HeadPoller::lookTls(int fd, Waiting& waiting) const {
    // The time allowed for handshake and head starts at the first byte. The flag is cleared then,
    // so later bytes cannot extend the deadline.
    if (waiting.firstBytesAwaited) {
        char first = 0;
        if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
            waiting.firstBytesAwaited = false;
            waiting.deadline = Clock::now() + afterFirstBytes_;
        }
    }
    const TlsStreamSocketImpl::Intake intake = waiting.tls->takeIn(kMaxRequestHead);
    if (intake == TlsStreamSocketImpl::Intake::closed)
        return Verdict::close;
    // Asked even when the handshake or read wants more, since the bytes taken in so far may
    // already hold the whole head.
    if (isReady(waiting.tls->received()))
        return Verdict::ready;
    // Room to write is watched only once a handshake needs it; the flag spares a second change of
    // the registration.
    if (intake == TlsStreamSocketImpl::Intake::wantWrite && !waiting.writesWatched) {
        if (!watch(EPOLL_CTL_MOD, fd, true))
            return Verdict::close;
        waiting.writesWatched = true;
    }
    return Verdict::waitOn;
}

int HeadPoller::closeOverdue() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    // Collected first, because forget() erases from the map being walked.
    std::vector<int> overdue;
    for (const auto& [fd, waiting] : waiting_) {
        if (waiting.deadline <= now)
            overdue.push_back(fd);
        else
            next = std::min(next, waiting.deadline);
    }
    for (const int fd : overdue)
        forget(fd);
    // Looks again within a second even if nothing is due. A deadline 300.2 ms away gives a timeout
    // of 301, an empty map 1000.
    wakeBy_ = std::min(next, now + kLongestSleep);
    // Rounded up: waking a moment early would only sleep again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wakeBy_ - now).count());
}

void HeadPoller::run() {
    epoll_event events[kEvents];
    // Sleeps without limit at first: wakeBy_ starts at the maximum, so a first connection with a
    // real deadline wakes the thread.
    int timeout = -1;
    for (;;) {
        // A failed or interrupted wait returns -1; the event loop below then adds nothing, and the
        // deadlines are still checked.
        const int count = ::epoll_wait(epoll_, events, kEvents, timeout);
        std::vector<std::pair<int, Waiting*>> due;
        {
            std::lock_guard lock(mutex_);
            // Ends before any further look or hand-over; clearing the map drops the poller's
            // copies of the sockets.
            if (stopped_) {
                for (const auto& [fd, waiting] : waiting_)
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                waitingTotal_ -= waiting_.size();
                waiting_.clear();
                return;
            }
            std::vector<int> fds;
            fds.swap(added_);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::uint64_t drained = 0;
                    (void)::read(wake_, &drained, sizeof(drained));
                    continue;
                }
                fds.push_back(fd);
            }
            for (const int fd : fds) {
                const auto found = waiting_.find(fd);
                if (found != waiting_.end()) // not handed on or closed already
                    due.emplace_back(fd, &found->second);
            }
        }
        std::vector<std::pair<int, Verdict>> verdicts;
        // Runs without the mutex, as a handshake step may take long. The pointers stay valid
        // because wait() inserting into the map does not move its entries.
        for (const auto& [fd, waiting] : due)
            verdicts.emplace_back(fd, look(fd, *waiting));
        std::vector<Poco::Net::StreamSocket> whole;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [fd, verdict] : verdicts) {
                const auto found = waiting_.find(fd);
                if (found == waiting_.end())
                    continue; // the same descriptor twice among those due
                // Copied before forget() drops the entry's socket, so the connection stays open
                // for the hand-over.
                if (verdict == Verdict::ready)
                    whole.push_back(found->second.socket);
                if (verdict != Verdict::waitOn)
                    forget(fd);
            }
            timeout = closeOverdue();
        }
        // Called without the mutex, so a slow receiver doesn't block wait(). The entries are gone
        // by now, so the same connection may be passed to wait() again.
        for (const Poco::Net::StreamSocket& socket : whole)
            ready_(socket);
    }
}

} // namespace zarv::ui_api
