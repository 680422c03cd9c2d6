#pragma once

// One thread that waits for the next request of every idle connection
// (epoll, each descriptor armed for one wake-up at a time) and hands a
// connection on once bytes came or its client closed. A connection is
// watched only while armed: whoever serves it owns it meanwhile.

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zarv::test {

class IdlePoller {
public:
    // `ready` is called on the poller's thread with the id a descriptor was armed with.
    explicit IdlePoller(std::function<void(std::uint64_t id)> ready);
    ~IdlePoller();
    IdlePoller(const IdlePoller&) = delete;
    IdlePoller& operator=(const IdlePoller&) = delete;

    // Watches `fd` until it is readable or closed, once.
    void arm(int fd, std::uint64_t id);
    // Before the descriptor is closed; nothing when it is not watched.
    void forget(int fd);
    // Ends the thread: no connection is handed on after it returned.
    void stop();

private:
    void run();

    std::function<void(std::uint64_t)> ready_;
    int epoll_;
    int wake_;
    std::thread thread_;
    std::once_flag stopped_;
};

} // namespace zarv::test
