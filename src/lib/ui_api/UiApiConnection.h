#pragma once

#include "ui_api/ConnectionDeadlines.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <chrono>
#include <memory>

namespace Poco::Net {
class HTTPServerRequestImpl;
class HTTPServerResponseImpl;
class HTTPServerSession;
} // namespace Poco::Net

namespace zarv::ui_api {

// How long a client may keep a connection thread waiting. A request head
// must be whole one second after the connection's acceptance or the previous
// reply (a keep-alive connection idles that long at most); a body may keep
// the thread waiting one second plus one second per 64 KiB received. A
// connection that misses its deadline is closed without a reply.
struct ClientDeadlines {
    static constexpr std::chrono::milliseconds kHead{1000};
    // A connection that waited for a thread (behind busy handlers) and has
    // sent bytes meanwhile gets at least this long from then on: its head, or
    // a TLS handshake that needs its replies, is not lost to the wait.
    static constexpr std::chrono::milliseconds kAfterQueueing{1000};
    static constexpr std::chrono::milliseconds kBodyGrace{1000};
    static constexpr long long kMinBodyBytesPerSecond = 64 * 1024;
};

// Serves the requests of one accepted connection, one at a time, within the
// client deadlines: reads a head, refuses an ambiguously framed one (400,
// nothing dispatched), has the handler factory make the request's handler
// and runs it, and goes on while the connection is kept alive.
class UiApiConnection : public Poco::Net::TCPServerConnection {
public:
    UiApiConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, std::shared_ptr<ConnectionDeadlines> deadlines);

    void run() override;

private:
    // False when the connection is to close.
    bool serve(Poco::Net::HTTPServerRequestImpl& request, Poco::Net::HTTPServerResponseImpl& response,
               Poco::Net::HTTPServerSession& session);

    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    std::shared_ptr<ConnectionDeadlines> deadlines_;
};

class UiApiConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    UiApiConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                           std::shared_ptr<ConnectionDeadlines> deadlines);

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    std::shared_ptr<ConnectionDeadlines> deadlines_;
};

} // namespace zarv::ui_api
