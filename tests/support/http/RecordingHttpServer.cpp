/*
 * Runs a Poco HTTPServer that asks Factory for a new Handler per request; both only lead to
 * Impl::handle(). That method reads the whole body, picks the reply by path, logs the request and
 * then answers. Handlers run on pool threads while the test sets replies and reads the log, so
 * these go through Impl's mutex.
 */
#include "RecordingHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <map>
#include <sstream>

namespace zarv::test {

class RecordingHttpServer::Impl {
public:
    mutable std::mutex mutex;
    std::vector<RecordedRequest> log;
    std::map<std::string, ScriptedReply> replies;
    ScriptedReply defaultReply = ScriptedReply::withBody(200, "text/plain", "");
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    std::unique_ptr<Poco::Net::HTTPServer> server;

    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        RecordedRequest received = recordedHead(request);
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        received.body = body.str();
        received.bodySize = received.body.size();
        ScriptedReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The query is cut off and the path decoded for the lookup: "/a%20b?x=1" finds the
            // reply set for "/a b". The log keeps the URI as sent.
            const auto found = replies.find(Poco::URI(received.path).getPath());
            // Copied under the lock, so a setReply() during the send cannot change the reply
            // halfway.
            reply = found != replies.end() ? found->second : defaultReply;
            log.push_back(std::move(received));
        }
        // Sent after logging and without the lock: a client with its answer finds its request in
        // the log, and a slow client does not hold up others.
        sendReply(response, reply);
    }
};

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(RecordingHttpServer::Impl& owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        owner_.handle(request, response);
    }

private:
    RecordingHttpServer::Impl& owner_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(RecordingHttpServer::Impl& owner) : owner_(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(owner_);
    }

private:
    RecordingHttpServer::Impl& owner_;
};

} // namespace

RecordingHttpServer::RecordingHttpServer(Poco::Net::Context::Ptr tls) : impl_(std::make_unique<Impl>()) {
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    secure_ = !tls.isNull();
    if (secure_)
        impl_->socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, tls);
    else
        impl_->socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    port_ = impl_->socket->address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    // At most 8 connections are served at once; with keep-alive, an idle client can hold one of
    // these threads.
    params->setMaxThreads(8);
    params->setKeepAlive(true);
    // The server takes ownership of the factory and the parameters.
    impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*impl_), *impl_->socket, params);
    impl_->server->start();
}

// True also aborts current connections instead of leaving keep-alive ones open. This must come
// before impl_ is destroyed, since the handlers refer to it.
RecordingHttpServer::~RecordingHttpServer() { impl_->server->stopAll(true); }

std::string RecordingHttpServer::origin() const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A second reply for the same path replaces the first.
void RecordingHttpServer::setReply(const std::string& path, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
}

void RecordingHttpServer::setDefaultReply(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->defaultReply = std::move(reply);
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

} // namespace zarv::test
