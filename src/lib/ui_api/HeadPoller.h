#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zarv::ui_api {

class TlsStreamSocketImpl;

// One thread of the head waiter (see HeadWaiter): watches its share of the
// connections with epoll and hands one to `ready` once its head is whole.
class HeadPoller {
public:
    using Clock = std::chrono::steady_clock;
    using Ready = std::function<void(const Poco::Net::StreamSocket&)>;

    // `waitingTotal` counts the connections waiting with every poller of
    // the head waiter, at most `maxWaiting`.
    HeadPoller(Ready ready, Clock::duration afterFirstBytes, std::atomic<std::size_t>& waitingTotal,
               std::size_t maxWaiting);
    ~HeadPoller();
    HeadPoller(const HeadPoller&) = delete;
    HeadPoller& operator=(const HeadPoller&) = delete;

    void wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline);
    void stop();

private:
    // Written by wait() before the thread sees the entry, then by the thread only.
    struct Waiting {
        Poco::Net::StreamSocket socket;
        Clock::time_point deadline;
        TlsStreamSocketImpl* tls; // none for a plain connection
        bool firstBytesAwaited;
        bool writesWatched = false;
    };
    enum class Verdict { waitOn, ready, close };

    void run();
    Verdict look(int fd, Waiting& waiting) const;
    static Verdict lookPlain(int fd);
    Verdict lookTls(int fd, Waiting& waiting) const;
    // Under the mutex: closes the connections past their deadline; the time
    // to sleep until wakeBy_, which it sets.
    int closeOverdue();
    void forget(int fd); // under the mutex
    bool watch(int operation, int fd, bool writes) const;

    Ready ready_;
    Clock::duration afterFirstBytes_;
    std::atomic<std::size_t>& waitingTotal_;
    std::size_t maxWaiting_;
    int epoll_;
    int wake_;
    std::mutex mutex_;
    // Entries stay where they are until erased, which only the thread does:
    // it looks at them without the mutex, so that wait() never waits for a
    // handshake's work.
    std::unordered_map<int, Waiting> waiting_;
    // TLS connections added since the thread last looked that hold bytes in
    // their socket's buffers already, which the kernel does not report.
    std::vector<int> added_;
    // When the thread looks at the deadlines next, at the latest.
    Clock::time_point wakeBy_ = Clock::time_point::max();
    bool stopped_ = false;
    std::thread thread_;
    std::once_flag joined_;
};

} // namespace zarv::ui_api
