#pragma once

#include "ui_api/ConnectionDeadlines.h"
#include "ui_api/HeadWaiter.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <chrono>
#include <memory>

namespace Poco::Net {
class HTTPServerResponseImpl;
class HTTPServerSession;
} // namespace Poco::Net

namespace zarv::ui_api {

// How long a client may keep the server waiting. A request head must be
// whole one second after the connection's acceptance or the previous reply
// (a keep-alive connection idles that long at most); over TLS, a new
// connection's first bytes must come within that second, and then its
// handshake and whole head within one second more. The head waiter holds the
// connection meanwhile, without a thread. Once a thread has it, a body may
// keep the thread waiting one second plus one second per 64 KiB received;
// each write of a reply must be taken within five seconds. A connection that
// misses a deadline is closed without a (further) reply.
struct ClientDeadlines {
    static constexpr std::chrono::milliseconds kHead{1000};
    static constexpr std::chrono::milliseconds kBodyGrace{1000};
    static constexpr long long kMinBodyBytesPerSecond = 64 * 1024;
    static constexpr std::chrono::milliseconds kReplyWrite{5000};
};

// The parts of the server every connection uses.
struct ConnectionServices {
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers;
    std::shared_ptr<ConnectionDeadlines> deadlines;
    std::shared_ptr<HeadWaiter> heads;
};

// Serves the requests of one connection, one at a time, within the client
// deadlines: reads a head, refuses a malformed or ambiguously framed one
// (400, nothing dispatched), has the handler factory make the request's
// handler and runs it. A connection kept alive goes back to the head waiter
// for its next request, unless bytes of that request are read already: then
// it is served on.
class UiApiConnection : public Poco::Net::TCPServerConnection {
public:
    UiApiConnection(const Poco::Net::StreamSocket& socket, ConnectionServices services);

    void run() override;

private:
    // False when the connection is to close.
    bool serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponseImpl& response,
               Poco::Net::HTTPServerSession& session);

    ConnectionServices services_;
};

class UiApiConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    explicit UiApiConnectionFactory(ConnectionServices services);

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    ConnectionServices services_;
};

} // namespace zarv::ui_api
