#pragma once

// One connection of the stand-in and whose turn it is to use it: a request
// thread serving its requests, the poller waiting for its next one, or a
// sync round's thread sending a PUT's reply that was handed over to it. Only
// the party whose turn it is reads, writes or closes it, so a reply always
// goes to the connection it answers, never to a descriptor the kernel gave
// to a later client. Its requests are answered in order: while a reply is
// owed no further request is read, and the party that ends the last owed
// reply (or the serving thread, when none is owed) hands it on.

#include "DoubleHttpSession.h"

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace zarv::test {

class DoubleConnection : public std::enable_shared_from_this<DoubleConnection> {
public:
    // `handOn` takes the connection once nobody serves it and no reply is owed.
    using HandOn = std::function<void(const std::shared_ptr<DoubleConnection>&)>;
    // `lingerMs`: how long awaitNextRequest waits for the next request.
    DoubleConnection(std::uint64_t id, const Poco::Net::StreamSocket& socket,
                     Poco::Net::HTTPServerParams::Ptr params, int lingerMs, HandOn handOn);

    std::uint64_t id() const { return id_; }
    int fd() const { return fd_; }
    DoubleHttpSession& session() { return session_; }

    // By the request thread, around its turn; endTurn is true when the
    // connection is its to hand on (no reply owed).
    void beginTurn();
    bool endTurn();
    // A failed read or write: the connection is closed once handed on.
    void fail();
    bool failed() const;

    // A reply owed, to be sent by another thread; counted until it went.
    void replyHandedOver();
    // Sends the owed reply (a connection the client closed meanwhile just
    // drops it); the last owed reply hands the connection on.
    void sendReply(std::string_view bytes);

    // By the request thread once a request was answered or its reply handed
    // over: waits up to the linger for the next request, so that a client
    // that sends one request after another is served without the poller;
    // true once it came and no reply is owed any more (its reply goes after
    // them), false when the wait passed or the connection is to close. A
    // request the session holds already only waits for the owed replies.
    bool awaitNextRequest(bool buffered);
    // Waits in the poller from now: false when it is to be closed instead.
    bool enterPoller();
    void leavePoller();
    // Closes it as soon as it waits for its next request (now when it does).
    void closeWhenIdle();
    // Ends its wait or read now, answering or not.
    void interrupt();
    // By the party whose turn it is; false when it was closed already.
    bool close();

private:
    // With the mutex held; no effect once closed.
    void shutDown();
    // Whether a next request came within the linger (over TLS: bytes of it).
    bool lingerForRequest();

    const std::uint64_t id_;
    DoubleHttpSession session_;
    const int fd_;
    const int lingerMs_;
    const HandOn handOn_;
    mutable std::mutex mutex_;
    std::condition_variable replyGone_;
    std::size_t owed_ = 0;
    bool serving_ = false;
    bool polled_ = false; // in the poller, or waiting in awaitNextRequest
    bool closeWhenIdle_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

} // namespace zarv::test
