/*
 * Accepts TCP connections on a loopback port and gives each its own thread, which then stalls,
 * trickles or cuts off its side of the conversation as the chosen mode says. An acceptor thread
 * registers each socket in a shared set and starts its worker; the worker paces itself with an
 * interruptible wait. One mutex guards the stop flag, the connection count, the set of open
 * descriptors and the workers. Stopping sets the flag and shuts the open sockets down first, then
 * joins the acceptor, and only then the workers.
 */
#include "MisbehavingTlsServer.h"

#include "TestCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <string>
#include <sys/socket.h>

namespace zarv::test {

namespace {

const std::string kReplyHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
// A TLS handshake record announcing 16 KiB: the client waits for all of it.
const char kHandshakeRecordHead[] = {0x16, 0x03, 0x03, 0x40, 0x00};

// One sendBytes call may take only part of the data, so this goes on from where the last one
// stopped. A secure socket can be passed too, and is then written through TLS.
void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0)
            throw Poco::IOException("the client went away");
        sent += static_cast<std::size_t>(n);
    }
}

// Reads a request's head and as much body as its Content-Length announces.
void readRequest(Poco::Net::StreamSocket& socket) {
    std::string received;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t length = received.find("Content-Length: ");
            // The header's name with its colon and space is 16 characters long. Without the
            // header, find() gives npos, which is not below headEnd, so the body counts as empty;
            // a match inside the body is passed over the same way. With the head ending at 80 and
            // a length of 5, wanted is 80 + 4 + 5 = 89.
            wanted = headEnd + 4 + (length < headEnd ? std::stoul(received.substr(length + 16)) : 0);
        }
        if (headEnd != std::string::npos && received.size() >= wanted)
            return;
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0)
            throw Poco::IOException("the client went away");
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

// Port 0 lets the system choose a free port, which is read back once the listener is bound. The
// acceptor is the last member declared, so its thread starts when all it uses has been built.
MisbehavingTlsServer::MisbehavingTlsServer(Misbehaviour misbehaviour, std::chrono::milliseconds interval)
    : misbehaviour_(misbehaviour), interval_(interval),
      listener_(Poco::Net::SocketAddress("127.0.0.1", 0)), port_(listener_.address().port()),
      acceptor_([this] { acceptLoop(); }) {}

MisbehavingTlsServer::~MisbehavingTlsServer() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Shutting down wakes a worker blocked in a read or send but leaves the descriptor open;
        // closing it stays with that worker.
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopping_.notify_all();
    // The acceptor adds to workers_, so it has to end before the loop below walks them. The joins
    // run without the mutex because each worker takes it to finish.
    acceptor_.join();
    for (std::thread& worker : workers_)
        worker.join();
    listener_.close();
}

int MisbehavingTlsServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void MisbehavingTlsServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
        }
        // Waits at most 50 ms at a time, so that the stop flag is looked at again even when nobody
        // connects.
        if (!listener_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket socket = listener_.acceptConnection();
        std::lock_guard lock(mutex_);
        ++connections_;
        open_.insert(socket.impl()->sockfd());
        // The stop may have come after the check at the top of the loop. The destructor has then
        // already gone through open_, and without this the new worker could block for good.
        if (stopped_)
            ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

bool MisbehavingTlsServer::pause() {
    std::unique_lock lock(mutex_);
    // wait_for gives the predicate's value: true as soon as the server stops, false after a full
    // interval. A spurious wakeup doesn't cut the interval short.
    return !stopping_.wait_for(lock, interval_, [this] { return stopped_; });
}

void MisbehavingTlsServer::serve(Poco::Net::StreamSocket socket) {
    const int fd = socket.impl()->sockfd();
    try {
        switch (misbehaviour_) {
        case Misbehaviour::Silent:
            while (pause()) {
            }
            break;
        case Misbehaviour::SlowHandshake:
            sendAll(socket, std::string(kHandshakeRecordHead, sizeof kHandshakeRecordHead));
            // At one byte per interval the announced record would take 16384 intervals. A failed
            // send throws, which ends the loop when the client leaves.
            while (pause())
                sendAll(socket, std::string(1, '\0'));
            break;
        case Misbehaviour::TrickleReply:
        case Misbehaviour::CloseMidReply: {
            Poco::Net::SecureStreamSocket secure =
                Poco::Net::SecureStreamSocket::attach(socket, sharedTestAuthority().serverContext());
            readRequest(secure);
            if (misbehaviour_ == Misbehaviour::CloseMidReply) {
                sendAll(secure, kReplyHead + std::string(10, 'x'));
                break;
            }
            sendAll(secure, kReplyHead);
            while (pause())
                sendAll(secure, "x");
            break;
        }
        }
    } catch (const Poco::Exception&) {
        // The client gave up, or the server is stopping.
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    // Forgetting and closing the descriptor under one lock keeps the destructor from shutting down
    // a number the system has since given to another socket.
    open_.erase(fd);
    socket.close();
}

} // namespace zarv::test
