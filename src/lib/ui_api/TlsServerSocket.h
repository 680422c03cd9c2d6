#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/ServerSocket.h>

namespace zarv::ui_api {

// A listening socket whose accepted connections speak TLS with `context`
// as TlsStreamSocketImpl: nothing is read, and no handshake begins, at
// acceptance.
class TlsServerSocket : public Poco::Net::ServerSocket {
public:
    explicit TlsServerSocket(Poco::Net::Context::Ptr context);
};

} // namespace zarv::ui_api
