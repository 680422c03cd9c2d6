#pragma once

#include <Poco/Net/TCPServer.h>

namespace zarv::ui_api {

// Takes a connection only when the kernel says the client's socket belongs to
// this process's effective uid; runs on the acceptor before any byte is read
// or a TLS handshake begins. Other connections are closed without a reply.
class OwnUserConnectionFilter : public Poco::Net::TCPServerConnectionFilter {
public:
    bool accept(const Poco::Net::StreamSocket& socket) override;
};

} // namespace zarv::ui_api
