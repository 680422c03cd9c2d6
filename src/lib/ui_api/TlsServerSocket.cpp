/*
 * Accepts TCP connections and wraps each in a TlsStreamSocketImpl that shares the listener's TLS
 * context. Acceptance only creates the objects; the handshake happens later, when the connection's
 * own methods are called.
 */
#include "ui_api/TlsServerSocket.h"

#include "ui_api/TlsStreamSocketImpl.h"
#include "utils/TlsClientContext.h"

#include <Poco/Net/ServerSocketImpl.h>

#include <sys/socket.h>

#include <cerrno>

namespace zarv::ui_api {

namespace {

class TlsServerSocketImpl : public Poco::Net::ServerSocketImpl {
public:
    explicit TlsServerSocketImpl(Poco::Net::Context::Ptr context) : context_(std::move(context)) {}

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddress) override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        int fd = -1;
        // accept4 sets both flags as it creates the descriptor, leaving no moment in which it
        // could block or leak into a child process. A signal merely repeats the call.
        do
            fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            error();
        clientAddress = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
        return new TlsStreamSocketImpl(fd, context_->sslContext());
    }

private:
    // Holding the pointer keeps the SSL_CTX alive for as long as connections can be accepted.
    Poco::Net::Context::Ptr context_;
};

} // namespace

TlsServerSocket::TlsServerSocket(Poco::Net::Context::Ptr context)
    : Poco::Net::ServerSocket(new TlsServerSocketImpl(std::move(context)), true) {
    // A reply or close notice written to a client gone already must fail, not end the process.
    ignoreBrokenPipeSignal();
}

} // namespace zarv::ui_api
