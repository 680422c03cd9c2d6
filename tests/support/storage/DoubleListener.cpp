#include "DoubleListener.h"

#include "SlicedReadSocketImpl.h"

#include <Poco/Net/HTTPServerResponseImpl.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <exception>
#include <vector>

namespace zarv::test {

namespace {
// A full descriptor table refuses new connections for a moment only.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kClosingWait = std::chrono::seconds(10);
// How long a request thread waits for a connection's next request before
// the poller takes it: a client sending request after request costs no hop
// through the poller, and a connection idle for longer holds no thread.
constexpr int kLingerMs = 100;
} // namespace

DoubleListener::DoubleListener(Serve serve, Poco::Net::HTTPServerParams::Ptr params)
    : serve_(std::move(serve)), params_(std::move(params)), poller_([this](std::uint64_t id) { ready(id); }) {}

DoubleListener::~DoubleListener() {
    stopListening();
    closeConnections(false);
    poller_.stop();
}

void DoubleListener::listen(std::unique_ptr<Poco::Net::ServerSocket> socket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    socket_ = std::move(socket);
    listening_ = true;
    acceptor_ = std::thread([this] { accept(); });
}

void DoubleListener::stopListening() {
    if (!acceptor_.joinable())
        return;
    listening_ = false;
    // Wakes the acceptor at once.
    ::shutdown(socket_->impl()->sockfd(), SHUT_RDWR);
    acceptor_.join();
    socket_->close();
    socket_.reset();
}

void DoubleListener::accept() {
    const bool secure = socket_->secure();
    while (listening_) {
        try {
            admit(secure ? socket_->acceptConnection() : acceptPlain());
        } catch (const Poco::Exception&) {
            if (listening_)
                std::this_thread::sleep_for(kAcceptRetry);
        }
    }
}

Poco::Net::StreamSocket DoubleListener::acceptPlain() {
    for (;;) {
        const int fd = ::accept4(socket_->impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return Poco::Net::StreamSocket(new SlicedReadSocketImpl(fd));
        if (errno != EINTR && errno != ECONNABORTED)
            throw Poco::IOException("cannot accept a connection", std::strerror(errno));
    }
}

void DoubleListener::admit(Poco::Net::StreamSocket socket) {
    // Replies go in a write or two: none waits for the client's acknowledgement.
    socket.setNoDelay(true);
    std::shared_ptr<DoubleConnection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return; // the socket closes as it goes
        connection = std::make_shared<DoubleConnection>(
            nextId_++, socket, params_, kLingerMs, [this](const std::shared_ptr<DoubleConnection>& c) { handOn(c); });
        connections_[connection->id()] = connection;
        ++accepted_;
    }
    handOn(connection);
}

void DoubleListener::ready(std::uint64_t id) {
    std::shared_ptr<DoubleConnection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = connections_.find(id);
        if (found == connections_.end())
            return;
        connection = found->second;
    }
    connection->leavePoller();
    threads_.post([this, connection] { serveTurn(connection); });
}

void DoubleListener::serveTurn(const std::shared_ptr<DoubleConnection>& connection) {
    connection->beginTurn();
    DoubleHttpSession& session = connection->session();
    try {
        for (;;) {
            if (!session.awaitRequest()) {
                connection->fail();
                break;
            }
            Poco::Net::HTTPServerResponseImpl response(session);
            DoubleHttpRequest request(session, response, params_);
            response.setVersion(request.getVersion());
            response.setKeepAlive(request.getKeepAlive());
            const Served served = serve_(request, response, session.secure() ? nullptr : connection);
            if (served == Served::Close || !response.getKeepAlive()) {
                connection->fail();
                break;
            }
            // Its reply first: the next request is read once it went.
            const bool buffered = session.hasBufferedRequest();
            if ((served == Served::Owed || !buffered) && !connection->awaitNextRequest(buffered))
                break;
        }
    } catch (const Poco::Exception&) {
        // The client went away or the connection was closed.
        connection->fail();
    } catch (const std::exception&) {
        // A request the stand-in could not answer: its connection goes.
        connection->fail();
    }
    if (connection->endTurn())
        handOn(connection);
}

void DoubleListener::handOn(const std::shared_ptr<DoubleConnection>& connection) {
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
    }
    if (stopping || connection->failed()) {
        close(connection);
    } else if (connection->session().hasBufferedRequest()) {
        threads_.post([this, connection] { serveTurn(connection); });
    } else if (!connection->enterPoller()) {
        close(connection);
    } else {
        try {
            poller_.arm(connection->fd(), connection->id());
        } catch (const Poco::Exception&) {
            connection->leavePoller();
            close(connection);
        }
    }
}

void DoubleListener::close(const std::shared_ptr<DoubleConnection>& connection) {
    poller_.forget(connection->fd());
    connection->close();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection->id());
    connectionLeft_.notify_all();
}

void DoubleListener::closeConnections(bool idleOnly) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!idleOnly)
        stopping_ = true;
    std::vector<std::uint64_t> closing;
    for (const auto& [id, connection] : connections_) {
        // One still answering a request is closed once it has replied.
        if (idleOnly)
            connection->closeWhenIdle();
        else
            connection->interrupt();
        closing.push_back(id);
    }
    // Return only once those connections are closed, so that a client's next
    // request certainly meets a closed connection.
    connectionLeft_.wait_for(lock, kClosingWait, [&] {
        for (const std::uint64_t id : closing)
            if (connections_.count(id))
                return false;
        return true;
    });
}

std::size_t DoubleListener::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

} // namespace zarv::test
