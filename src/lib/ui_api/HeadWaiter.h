#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zarv::ui_api {

// Keeps connections that have no whole request head yet away from the
// connection threads: one thread watches them all (epoll, peeking at the
// kernel's buffer without taking a byte) and hands a connection to `ready`
// once its head is whole, or, over TLS, once its first bytes came (the
// handshake needs a thread). A connection whose deadline passes first, or
// that closes, is closed here. However many clients trickle their heads, no
// connection thread waits for one.
class HeadWaiter {
public:
    using Clock = std::chrono::steady_clock;
    using Ready = std::function<void(const Poco::Net::StreamSocket&)>;

    // More waiting connections than this: a new one is closed at once.
    static constexpr std::size_t kMaxWaiting = 512;

    explicit HeadWaiter(Ready ready);
    ~HeadWaiter();
    HeadWaiter(const HeadWaiter&) = delete;
    HeadWaiter& operator=(const HeadWaiter&) = delete;

    // Watches `socket` until its head is whole or `deadline` passes.
    void wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline);
    // Closes every waiting connection, and from now on every new one at once;
    // returns once no connection is being handed to `ready` any more.
    void stop();

private:
    struct Waiting {
        Poco::Net::StreamSocket socket;
        Clock::time_point deadline;
        bool secure;
    };
    enum class Verdict { waitOn, ready, close };

    void run();
    static Verdict look(int fd, bool secure);
    // Under the mutex: the time to wake for the next deadline, closing those past.
    int closeOverdue();
    void forget(int fd); // under the mutex

    Ready ready_;
    int epoll_;
    int wake_;
    std::mutex mutex_;
    std::unordered_map<int, Waiting> waiting_;
    bool stopped_ = false;
    std::thread thread_;
    std::once_flag joined_;
};

} // namespace zarv::ui_api
