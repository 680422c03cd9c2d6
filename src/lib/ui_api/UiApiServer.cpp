#include "ui_api/UiApiServer.h"

#include "ui_api/UiApiConnection.h"

#include <Poco/Net/StreamSocket.h>

namespace zarv::ui_api {

namespace {

// Notes when the acceptor took each connection the inner filter lets in: a
// connection's first deadline counts from then, not from when a thread is
// free for it.
class AcceptanceStamp : public Poco::Net::TCPServerConnectionFilter {
public:
    AcceptanceStamp(Poco::Net::TCPServerConnectionFilter::Ptr inner, std::shared_ptr<ConnectionDeadlines> deadlines)
        : inner_(std::move(inner)), deadlines_(std::move(deadlines)) {}

    bool accept(const Poco::Net::StreamSocket& socket) override {
        if (inner_ && !inner_->accept(socket))
            return false;
        deadlines_->noteAccepted(socket.impl()->sockfd());
        return true;
    }

private:
    Poco::Net::TCPServerConnectionFilter::Ptr inner_;
    std::shared_ptr<ConnectionDeadlines> deadlines_;
};

} // namespace

UiApiServer::UiApiServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                         const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                         Poco::Net::TCPServerConnectionFilter::Ptr filter)
    : deadlines_(std::make_shared<ConnectionDeadlines>()),
      server_(new UiApiConnectionFactory(params, std::move(handlers), deadlines_), pool, socket, params) {
    server_.setConnectionFilter(new AcceptanceStamp(std::move(filter), deadlines_));
}

UiApiServer::~UiApiServer() {
    stop();
}

void UiApiServer::start() {
    server_.start();
}

void UiApiServer::stop() {
    server_.stop();
    deadlines_->cutAll();
}

} // namespace zarv::ui_api
