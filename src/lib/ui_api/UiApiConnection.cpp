/*
 * Reads requests from one client socket and runs their handlers, with a deadline on the waits for
 * the client. UiApiConnection::run takes a head as raw text from DeadlineSession, checks and
 * parses it, and passes the request to serve, which gets a handler from the shared factory and
 * runs it. Then the connection closes, goes on with bytes already read, or returns to the head
 * waiter. One ConnectionDeadlines::Watch covers head, body and reply in turn: it is disarmed
 * before the next wait arms it, and a false disarm() means that the deadline came first.
 */
#include "ui_api/UiApiConnection.h"

#include "ui_api/DefaultHandler.h"
#include "ui_api/RequestFraming.h"
#include "ui_api/UiApiRequest.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <string>
#include <optional>

namespace zarv::ui_api {

namespace {

using Clock = ConnectionDeadlines::Clock;

// Reads a request head whole before the library parses it; bounds the
// waits for a body and for the client to take a reply.
class DeadlineSession : public Poco::Net::HTTPServerSession {
public:
    DeadlineSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                    ConnectionDeadlines::Watch& watch)
        : HTTPServerSession(socket, params), watch_(watch) {}

    // The next request's head up to its empty line; empty when the client
    // closed (or was cut) before one began. The whole head has the deadline
    // its caller armed.
    std::string readHead() {
        std::string head;
        RequestHeadEnd end;
        for (;;) {
            // Taken byte by byte, so that what follows the empty line stays in the session's
            // buffer for the body or the next request.
            const int byte = get();
            if (byte == std::char_traits<char>::eof()) {
                if (end.started())
                    throw Poco::Net::NoMessageException("request head cut short");
                return {};
            }
            const bool ended = end.feed(static_cast<char>(byte));
            if (end.started())
                head += static_cast<char>(byte);
            if (ended)
                return head;
            // Tested after the end of the head: one that ends at exactly kMaxRequestHead bytes is
            // accepted.
            if (head.size() >= kMaxRequestHead)
                throw Poco::Net::MessageException("request head too long");
        }
    }

    bool hasBufferedBytes() const { return buffered() > 0; }

    // Needed for each request: otherwise the next body on a kept connection would start with the
    // bytes and the waiting time of the last.
    void beginBody() {
        bodyBytes_ = 0;
        bodyWait_ = Clock::duration::zero();
    }

    int read(char* buffer, std::streamsize length) override {
        if (buffered() > 0)
            return countBody(HTTPServerSession::read(buffer, length));
        // One second, plus the time the received bytes have earned, less the time already waited.
        // After 131072 bytes and 1.5 s of waiting, 1 + 2 - 1.5 leaves 1.5 s. Only time blocked in
        // this read counts, not the time a handler spends between reads.
        const auto allowance = ClientDeadlines::kBodyGrace +
                               std::chrono::microseconds(bodyBytes_ * 1000000 / ClientDeadlines::kMinBodyBytesPerSecond) -
                               bodyWait_;
        const Clock::time_point began = Clock::now();
        const int got = withinDeadline(began + std::chrono::duration_cast<Clock::duration>(allowance),
                                       [&] { return HTTPServerSession::read(buffer, length); }, "request body too slow");
        bodyWait_ += Clock::now() - began;
        return countBody(got);
    }

    int write(const char* buffer, std::streamsize length) override {
        return withinDeadline(Clock::now() + ClientDeadlines::kReplyWrite,
                              [&] { return HTTPServerSession::write(buffer, length); }, "reply not taken");
    }

private:
    template <typename Io> int withinDeadline(Clock::time_point deadline, Io io, const char* overdue) {
        watch_.arm(deadline);
        int done = 0;
        try {
            done = io();
        } catch (...) {
            // Left armed, the watch could cut the connection during later work that has no
            // deadline.
            watch_.disarm();
            throw;
        }
        // What io returned is dropped: a read ended by the cut can look like a client that closed.
        if (!watch_.disarm())
            throw Poco::TimeoutException(overdue);
        return done;
    }

    int countBody(int got) {
        bodyBytes_ += got > 0 ? got : 0;
        return got;
    }

    ConnectionDeadlines::Watch& watch_;
    long long bodyBytes_ = 0;
    Clock::duration bodyWait_ = Clock::duration::zero();
};

// A reply of its own, with no body; the connection then closes.
void sendEmptyReply(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
    Poco::Net::HTTPServerResponseImpl response(session);
    // Set here because a refused head leaves no parsed request to copy the version from.
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
    session.setKeepAlive(false);
}

// A head the library cannot read, or one malformed or ambiguously framed.
void refuseHead(Poco::Net::HTTPServerSession& session, const std::string& why) {
    // The reason goes to the log alone; the client sees just the 400.
    logTrace(why);
    sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
}

} // namespace

UiApiConnection::UiApiConnection(const Poco::Net::StreamSocket& socket, ConnectionServices services)
    : TCPServerConnection(socket), services_(std::move(services)) {}

void UiApiConnection::run() {
    // Declared before the session, which keeps a reference to it.
    ConnectionDeadlines::Watch watch(*services_.deadlines, socket().impl()->sockfd());
    DeadlineSession session(socket(), services_.params, watch);
    while (!services_.deadlines->stopped()) {
        // On later rounds the buffered bytes may be only part of a head, so reading it can still
        // block.
        watch.arm(Clock::now() + ClientDeadlines::kHead);
        std::string head;
        // NoMessageException derives from MessageException, so its catch clause must stay first;
        // otherwise a client that closed mid-head would be sent a 400.
        try {
            head = session.readHead();
        } catch (const Poco::Net::NoMessageException&) {
            return; // closed or cut mid-head
        } catch (const Poco::Net::MessageException& fault) {
            // Disarmed first, because writing the reply arms the same watch; once the deadline has
            // passed, no reply is tried.
            if (watch.disarm())
                refuseHead(session, "request refused - " + fault.displayText());
            return;
        } catch (const Poco::Exception&) {
            return; // reset, cut, or a failed TLS handshake
        }
        // A head completed just as its deadline passed is not served either.
        if (!watch.disarm() || head.empty())
            return;
        if (const std::optional<std::string> fault = requestHeadFault(head)) {
            refuseHead(session, *fault);
            return;
        }
        bool keepAlive = false;
        {
            // The response comes before the request, which refers to it. Both use the session, so
            // this block must end before the socket is detached below.
            Poco::Net::HTTPServerResponseImpl response(session);
            std::optional<UiApiRequest> request;
            try {
                request.emplace(head, response, session, services_.params);
            } catch (const Poco::Exception& fault) { // the library's limits, or a "Content-Length" that is no number
                refuseHead(session, "request refused - " + fault.displayText());
                return;
            }
            session.beginBody();
            keepAlive = serve(*request, response, session);
        } // the reply's last buffered bytes are written here
        if (!keepAlive)
            return;
        // The head waiter gets the socket alone, so bytes already in the session's buffer would be
        // lost with the session.
        if (!session.hasBufferedBytes()) {
            services_.heads->wait(session.detachSocket(), Clock::now() + ClientDeadlines::kHead);
            return;
        }
    }
}

bool UiApiConnection::serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponseImpl& response,
                            Poco::Net::HTTPServerSession& session) {
    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    // No limit on the requests of one connection. A reply to HEAD may carry
    // the body a route sends anyway: the connection closes after it.
    response.setKeepAlive(services_.params->getKeepAlive() && request.getKeepAlive() &&
                          request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD);
    if (!services_.params->getSoftwareVersion().empty())
        response.set("Server", services_.params->getSoftwareVersion());
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
    if (const std::optional<std::string> fault = framingFault(request)) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        handler = std::make_unique<RefusalHandler>(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, *fault);
    }
    try {
        if (!handler)
            handler.reset(services_.handlers->createRequestHandler(request));
        if (!handler) {
            sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
            return false;
        }
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            response.sendContinue();
        handler->handleRequest(request, response);
    } catch (const Poco::Exception&) {
        // A second head after one already sent would corrupt the reply. The inner catch keeps a
        // failed send from hiding the first exception, which ends run().
        if (!response.sent()) {
            try {
                sendEmptyReply(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            } catch (...) {
            }
        }
        throw;
    }
    // Read back from the response, since the handler may have turned it off.
    return response.getKeepAlive();
}

UiApiConnectionFactory::UiApiConnectionFactory(ConnectionServices services) : services_(std::move(services)) {}

Poco::Net::TCPServerConnection* UiApiConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    return new UiApiConnection(socket, services_);
}

} // namespace zarv::ui_api
