/*
 * Keeps one client connection across its requests while replies may be sent apart from the serving
 * turn. replyHandedOver counts a reply as owed before sendReply sends it and counts it off.
 * Whichever comes last moves the connection on: endTurn by returning true, or the final sendReply
 * by calling handOn_. The flags and the count are shared under mutex_, and polled_ tells
 * closeWhenIdle that a wait on the socket needs waking.
 */
#include "DoubleConnection.h"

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

DoubleConnection::DoubleConnection(std::uint64_t id, const Poco::Net::StreamSocket& socket,
                                   Poco::Net::HTTPServerParams::Ptr params, int lingerMs, HandOn handOn)
    : id_(id), session_(socket, std::move(params), Poco::Timespan(Poco::Timespan::TimeDiff(lingerMs) * 1000)),
      fd_(session_.socket().impl()->sockfd()), lingerMs_(lingerMs), handOn_(std::move(handOn)) {}

void DoubleConnection::beginTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
}

bool DoubleConnection::endTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
    return owed_ == 0;
}

void DoubleConnection::fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
}

bool DoubleConnection::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

void DoubleConnection::replyHandedOver() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++owed_;
}

void DoubleConnection::sendReply(std::string_view bytes) {
    bool sent = true;
    while (!bytes.empty()) {
        // The flags keep a full socket from blocking here and a closed peer from raising SIGPIPE.
        const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        pollfd writable{fd_, POLLOUT, 0};
        // The wait bounds each stall, not the whole reply.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&writable, 1, kSendWaitMs) > 0)
            continue;
        sent = false;
        break;
    }
    bool handOn = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = failed_ || !sent;
        // Counted off even when sending failed, or awaitNextRequest would wait forever.
        handOn = --owed_ == 0 && !serving_;
        if (owed_ == 0) {
            replyGone_.notify_all();
            if (closeWhenIdle_ && polled_)
                shutDown();
        }
    }
    // Called with mutex_ released, so it may use this object's locking methods.
    if (handOn)
        handOn_(shared_from_this());
}

bool DoubleConnection::awaitNextRequest(bool buffered) {
    if (!buffered) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closeWhenIdle_ || failed_ || closed_)
                return false;
            // Set under the same lock as the check above, so closeWhenIdle is either seen there or
            // finds polled_ set and shuts the socket down.
            polled_ = true;
        }
        const bool came = lingerForRequest();
        std::lock_guard<std::mutex> lock(mutex_);
        polled_ = false;
        if (!came)
            return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    replyGone_.wait(lock, [&] { return owed_ == 0; });
    return true;
}

bool DoubleConnection::lingerForRequest() {
    if (session_.lingersInRead()) {
        // The wait is the request's first read: no poll before it.
        const DoubleHttpSession::Arrival arrival = session_.lingerForRequest();
        if (arrival == DoubleHttpSession::Arrival::Gone)
            fail();
        return arrival == DoubleHttpSession::Arrival::Came;
    }
    pollfd readable{fd_, POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do
        ready = ::poll(&readable, 1, lingerMs_);
    while (ready < 0 && errno == EINTR);
    // A hangup also counts as ready.
    return ready > 0;
}

bool DoubleConnection::enterPoller() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeWhenIdle_ || failed_ || closed_)
        return false;
    polled_ = true;
    return true;
}

void DoubleConnection::leavePoller() {
    std::lock_guard<std::mutex> lock(mutex_);
    polled_ = false;
}

void DoubleConnection::closeWhenIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeWhenIdle_ = true;
    // The poller (or the waiting request thread) then finds it closed; a
    // reply owed goes first.
    if (polled_ && owed_ == 0)
        shutDown();
}

// Does not wait for owed replies, unlike closeWhenIdle.
void DoubleConnection::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown();
}

// The caller holds mutex_. After close the descriptor's number may belong to another file, hence
// the check.
void DoubleConnection::shutDown() {
    if (!closed_)
        ::shutdown(fd_, SHUT_RDWR);
}

// True for the first caller alone, even if closing the socket throws. closed_ is set first so that
// shutDown leaves the descriptor alone.
bool DoubleConnection::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        closed_ = true;
    }
    try {
        session_.socket().close();
    } catch (const Poco::Exception&) {
    }
    return true;
}

} // namespace zarv::test
