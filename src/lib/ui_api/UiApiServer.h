#pragma once

#include "ui_api/ConnectionDeadlines.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

#include <memory>

namespace zarv::ui_api {

// The UI API's HTTP server: one acceptor that runs `filter` on every new
// connection, then connection threads of `pool` (at most the parameters'
// maximum) that serve each connection within the client deadlines.
class UiApiServer {
public:
    UiApiServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                Poco::Net::TCPServerConnectionFilter::Ptr filter);
    ~UiApiServer();
    UiApiServer(const UiApiServer&) = delete;
    UiApiServer& operator=(const UiApiServer&) = delete;

    void start();
    // Stops accepting, drops the waiting connections and cuts the open ones;
    // a handler already running ends on its own.
    void stop();

private:
    std::shared_ptr<ConnectionDeadlines> deadlines_;
    Poco::Net::TCPServer server_;
};

} // namespace zarv::ui_api
