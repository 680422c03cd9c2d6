#pragma once

#include "ui_api/ConnectionDeadlines.h"
#include "ui_api/HeadWaiter.h"
#include "ui_api/OwnUserConnectionFilter.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zarv::ui_api {

// The UI API's HTTP server. One thread accepts connections and runs the
// owner check on each; the head waiter holds an admitted connection until
// its request head is whole (closing it at its deadline otherwise); then it
// waits among at most the parameters' queued connections for one of the
// connection threads of `pool` (at most the parameters' maximum), which
// serves it within the client deadlines.
class UiApiServer {
public:
    UiApiServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params);
    ~UiApiServer();
    UiApiServer(const UiApiServer&) = delete;
    UiApiServer& operator=(const UiApiServer&) = delete;

    void start();
    // Stops accepting, drops the waiting connections and cuts the open ones;
    // a handler already running ends on its own.
    void stop();

private:
    void acceptConnections();

    Poco::Net::ServerSocket socket_;
    std::shared_ptr<ConnectionDeadlines> deadlines_;
    std::shared_ptr<HeadWaiter> heads_;
    Poco::Net::TCPServerDispatcher* dispatcher_;
    OwnUserConnectionFilter owners_;
    int wake_;
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
};

} // namespace zarv::ui_api
