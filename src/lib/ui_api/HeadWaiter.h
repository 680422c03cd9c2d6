#pragma once

#include "ui_api/HeadPoller.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace zarv::ui_api {

// Keeps connections that have no whole request head yet away from the
// connection threads: a few poller threads watch them all (epoll) and hand a
// connection to `ready` once its head is whole. A plain connection's head is
// peeked at in the kernel's buffer without taking a byte; a TLS connection's
// handshake is driven without blocking and its head taken in by its socket
// (TlsStreamSocketImpl), where the connection thread reads it. A connection
// whose deadline passes first, or that closes, is closed here. However many
// clients trickle their heads or stall their handshakes, no connection thread
// waits for one; the pollers share the handshakes' work.
class HeadWaiter {
public:
    using Clock = HeadPoller::Clock;
    using Ready = HeadPoller::Ready;

    // More waiting connections than this: a new one is closed at once.
    static constexpr std::size_t kMaxWaiting = 512;
    static constexpr std::size_t kPollers = 4;

    // A TLS connection not handshaken yet has `afterFirstBytes` from the
    // arrival of its first bytes for its handshake and head.
    HeadWaiter(Ready ready, Clock::duration afterFirstBytes);

    // Watches `socket` until its head is whole or `deadline` passes (for a
    // TLS connection not handshaken yet: until its first bytes came).
    void wait(const Poco::Net::StreamSocket& socket, Clock::time_point deadline);
    // Closes every waiting connection, and from now on every new one at once;
    // returns once no connection is being handed to `ready` any more.
    void stop();

private:
    std::atomic<std::size_t> waiting_{0};
    std::array<std::unique_ptr<HeadPoller>, kPollers> pollers_;
};

} // namespace zarv::ui_api
