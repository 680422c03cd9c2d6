#include "ui_api/UiApiConnection.h"

#include "ui_api/DefaultHandler.h"
#include "ui_api/RequestFraming.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <poll.h>

#include <algorithm>
#include <optional>

namespace zarv::ui_api {

namespace {

using Clock = ConnectionDeadlines::Clock;

// Body reads keep the connection's thread waiting only within the body
// allowance; head reads go round this (the whole head has one deadline).
class DeadlineSession : public Poco::Net::HTTPServerSession {
public:
    DeadlineSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                    ConnectionDeadlines::Watch& watch)
        : HTTPServerSession(socket, params), watch_(watch) {}

    void beginBody() {
        bodyBytes_ = 0;
        bodyWait_ = Clock::duration::zero();
    }

    int read(char* buffer, std::streamsize length) override {
        if (buffered() > 0)
            return countBody(HTTPServerSession::read(buffer, length));
        const auto allowance = ClientDeadlines::kBodyGrace +
                               std::chrono::microseconds(bodyBytes_ * 1000000 / ClientDeadlines::kMinBodyBytesPerSecond) -
                               bodyWait_;
        const Clock::time_point began = Clock::now();
        watch_.arm(began + std::chrono::duration_cast<Clock::duration>(allowance));
        int got = 0;
        try {
            got = HTTPServerSession::read(buffer, length);
        } catch (...) {
            watch_.disarm();
            throw;
        }
        const bool intact = watch_.disarm();
        bodyWait_ += Clock::now() - began;
        if (!intact)
            throw Poco::TimeoutException("request body too slow");
        return countBody(got);
    }

private:
    int countBody(int got) {
        bodyBytes_ += got > 0 ? got : 0;
        return got;
    }

    ConnectionDeadlines::Watch& watch_;
    long long bodyBytes_ = 0;
    Clock::duration bodyWait_ = Clock::duration::zero();
};

// Bytes (or the client's close) already in the kernel's buffer, TLS or not.
bool hasBytesWaiting(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// A reply of its own, with no body; the connection then closes.
void sendEmptyReply(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
    session.setKeepAlive(false);
}

// A head the library cannot read (or whose "Content-Length" is no number).
void refuseUnreadableHead(Poco::Net::HTTPServerSession& session, const Poco::Exception& fault) {
    logTrace("request refused - " + fault.displayText());
    sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
}

} // namespace

UiApiConnection::UiApiConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                 Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                                 std::shared_ptr<ConnectionDeadlines> deadlines)
    : TCPServerConnection(socket), params_(std::move(params)), handlers_(std::move(handlers)),
      deadlines_(std::move(deadlines)) {}

void UiApiConnection::run() {
    ConnectionDeadlines::Watch watch(*deadlines_, socket().impl()->sockfd());
    DeadlineSession session(socket(), params_, watch);
    Clock::time_point headDeadline = watch.acceptedAt() + ClientDeadlines::kHead;
    if (hasBytesWaiting(socket().impl()->sockfd()))
        headDeadline = std::max(headDeadline, Clock::now() + ClientDeadlines::kAfterQueueing);
    while (!deadlines_->stopped()) {
        watch.arm(headDeadline);
        Poco::Net::HTTPServerResponseImpl response(session);
        std::optional<Poco::Net::HTTPServerRequestImpl> request;
        try {
            request.emplace(response, session, params_.get());
        } catch (const Poco::Net::NoMessageException&) {
            return; // closed by the client, or cut before a byte came
        } catch (const Poco::Net::MessageException& fault) {
            if (watch.disarm())
                refuseUnreadableHead(session, fault);
            return;
        } catch (const Poco::SyntaxException& fault) {
            if (watch.disarm())
                refuseUnreadableHead(session, fault);
            return;
        } catch (const Poco::Exception&) {
            return; // reset, cut mid-head, or a failed TLS handshake
        }
        // A head completed just as its deadline passed is not served either.
        if (!watch.disarm())
            return;
        session.beginBody();
        if (!serve(*request, response, session))
            return;
        headDeadline = Clock::now() + ClientDeadlines::kHead;
    }
}

bool UiApiConnection::serve(Poco::Net::HTTPServerRequestImpl& request, Poco::Net::HTTPServerResponseImpl& response,
                            Poco::Net::HTTPServerSession& session) {
    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    // No limit on the requests of one connection.
    response.setKeepAlive(params_->getKeepAlive() && request.getKeepAlive());
    if (!params_->getSoftwareVersion().empty())
        response.set("Server", params_->getSoftwareVersion());
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
    if (const std::optional<std::string> fault = framingFault(request)) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        handler = std::make_unique<RefusalHandler>(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, *fault);
    }
    try {
        if (!handler)
            handler.reset(handlers_->createRequestHandler(request));
        if (!handler) {
            sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
            return false;
        }
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            response.sendContinue();
        handler->handleRequest(request, response);
    } catch (const Poco::Exception&) {
        if (!response.sent()) {
            try {
                sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            } catch (...) {
            }
        }
        throw;
    }
    return response.getKeepAlive();
}

UiApiConnectionFactory::UiApiConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                               Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                                               std::shared_ptr<ConnectionDeadlines> deadlines)
    : params_(std::move(params)), handlers_(std::move(handlers)), deadlines_(std::move(deadlines)) {}

Poco::Net::TCPServerConnection* UiApiConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    return new UiApiConnection(socket, params_, handlers_, deadlines_);
}

} // namespace zarv::ui_api
