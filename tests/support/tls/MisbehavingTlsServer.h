#pragma once

#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zarv::test {

// How a misbehaving outside server treats each connection.
enum class Misbehaviour {
    // Accepts the connection and never sends or reads a byte.
    Silent,
    // Starts its TLS handshake answer, then sends one byte of it per interval.
    SlowHandshake,
    // Completes TLS, reads the request, sends the reply's head (status 200,
    // 1000 bytes announced), then one body byte per interval.
    TrickleReply,
    // Completes TLS, reads the request, sends the reply's head and 10 of the
    // 1000 announced bytes, then closes the connection.
    CloseMidReply,
};

// A TLS server on 127.0.0.1 (port 0) with a certificate of the shared test CA
// that misbehaves in one way with every connection; the doubles of outside
// services use it for their slow and silent modes. Ends its connections when
// destroyed.
class MisbehavingTlsServer {
public:
    MisbehavingTlsServer(Misbehaviour misbehaviour, std::chrono::milliseconds interval);
    ~MisbehavingTlsServer();
    MisbehavingTlsServer(const MisbehavingTlsServer&) = delete;
    MisbehavingTlsServer& operator=(const MisbehavingTlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const;

private:
    void acceptLoop();
    void serve(Poco::Net::StreamSocket socket);
    // Waits one interval; false once the server stops.
    bool pause();

    const Misbehaviour misbehaviour_;
    const std::chrono::milliseconds interval_;
    Poco::Net::ServerSocket listener_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    int connections_ = 0;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace zarv::test
