#pragma once

// The stand-in's connections: a thread accepts them, one poller waits for
// the next request of every idle one, and request threads serve those whose
// request came, as many at once as requests are in work. However many
// connections clients keep open, an idle one holds no thread.

#include "DoubleConnection.h"
#include "IdlePoller.h"
#include "RequestThreads.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zarv::test {

class DoubleListener {
public:
    enum class Served {
        Next,  // the reply went: the next request may be read
        Owed,  // another thread sends the reply (see DoubleConnection)
        Close, // close the connection
    };
    // Answers one request; the connection is null over TLS, whose replies
    // go through the session alone.
    using Serve = std::function<Served(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const std::shared_ptr<DoubleConnection>&)>;

    DoubleListener(Serve serve, Poco::Net::HTTPServerParams::Ptr params);
    // Stops listening and closes every connection.
    ~DoubleListener();
    DoubleListener(const DoubleListener&) = delete;
    DoubleListener& operator=(const DoubleListener&) = delete;

    // Accepts the socket's connections until stopListening.
    void listen(std::unique_ptr<Poco::Net::ServerSocket> socket);
    void stopListening();
    // Closes every connection (idleOnly: each as soon as it waits for its
    // next request) and returns once they are closed; with idleOnly false
    // new connections are closed at once until listen.
    void closeConnections(bool idleOnly);
    std::size_t accepted() const;

private:
    void accept();
    // A plain connection, its socket reading in slices (SlicedReadSocketImpl).
    Poco::Net::StreamSocket acceptPlain();
    void admit(Poco::Net::StreamSocket socket);
    void ready(std::uint64_t id);
    // The request thread's turn: serves the requests that came.
    void serveTurn(const std::shared_ptr<DoubleConnection>& connection);
    // A connection nobody serves and that owes no reply: served on when a
    // request is buffered already, else left to the poller or closed.
    void handOn(const std::shared_ptr<DoubleConnection>& connection);
    void close(const std::shared_ptr<DoubleConnection>& connection);

    Serve serve_;
    Poco::Net::HTTPServerParams::Ptr params_;
    std::unique_ptr<Poco::Net::ServerSocket> socket_;
    std::thread acceptor_;
    std::atomic<bool> listening_{false};

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<DoubleConnection>> connections_;
    std::condition_variable connectionLeft_;
    std::uint64_t nextId_ = 1;
    std::size_t accepted_ = 0;
    bool stopping_ = false;

    // The poller is stopped before the request threads end, which are
    // joined first of all members, while what they call still exists.
    IdlePoller poller_;
    RequestThreads threads_;
};

} // namespace zarv::test
