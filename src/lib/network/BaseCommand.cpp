/*
 * Runs one HTTP exchange with the storage service and reduces its outcome to a bool plus
 * lastError. sendRequest checks the arguments and headers, then makes up to two attempts, each on
 * a session taken from the pool. runAttempt writes the head and body, waits for the reply and
 * passes it to handleResponse for status 200 or to handleError otherwise. The body writer is
 * fetched once but may run once per attempt, so it must be able to start over. A connection stays
 * usable only when its reply was read to the end; the failure paths abort it.
 */
#include "network/BaseCommand.h"

#include "network/NetworkSubsystem.h"
#include "network/RequestBodyStream.h"
#include "network/StorageProtocol.h"
#include "platform/SocketInterrupter.h"
#include "ui_api/json/JsonReading.h"
#include "ui_api/json/JsonText.h"
#include "utils/CatalogWriteGuard.h"
#include "utils/CryptoUtils.h"
#include "utils/Logging.h"

#include <Poco/Net/MediaType.h>
#include <Poco/Net/NetException.h>

#include <cxxabi.h>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace zarv::network::backup::commands {

namespace {

// Compared with a strict "greater than": a body of 8192 bytes still goes through the library's
// stream, one of 8193 goes straight on the socket.
constexpr std::int64_t kDirectBodyAbove = 8192;

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Header names and values go onto the wire as they are: a line break would
// end the header early and let the rest pass as headers of its own.
std::string findUnsafeHeader(const Poco::Net::HTTPRequest& request) {
    for (const auto& [name, value] : request) {
        if (hasLineBreak(name) || hasLineBreak(value))
            return "invalid header value: " + name;
    }
    // An empty text means that no header was refused, as with checkArguments.
    return {};
}

// What the connection said when a request could not be written (the
// service closed it, a reset): ": " and the text; empty when it said nothing.
std::string connectionFailure(Poco::Net::HTTPClientSession& session, const std::optional<RequestBodyStream>& direct) {
    try {
        // The direct stream is asked first, because a body written past the session leaves its
        // failure there. Rethrowing is the way to get at the text of either stored exception.
        if (direct && direct->failure())
            std::rethrow_exception(direct->failure());
        if (session.networkException())
            session.networkException()->rethrow();
    } catch (const Poco::Exception& e) {
        return ": the connection failed (" + e.displayText() + ")";
    } catch (const std::exception& e) {
        return std::string(": the connection failed (") + e.what() + ")";
    }
    return {};
}

} // namespace

// typeid on a reference to a polymorphic type gives the class of the object thrown, not
// std::exception. __cxa_demangle allocates its result with malloc, hence std::free as the deleter;
// if it fails, the mangled name is returned.
std::string exceptionClassName(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// lastError has a text from the start, so a handler that returns false without setting one still
// leaves something to report.
BaseCommand::BaseCommand() : lastError("no error description") {}

BaseCommand::~BaseCommand() = default;

// sendRequest goes on whatever this returns; arguments that must stop a request are refused in
// checkArguments.
bool BaseCommand::setRequestHeaders(Poco::Net::HTTPRequest&) {
    return true;
}

// An empty std::function tests false, which makes runAttempt skip the body step.
BodyWriter BaseCommand::getBodyWriter() {
    return {};
}

std::string BaseCommand::checkArguments() const {
    return {};
}

std::string BaseCommand::checkChunkId(const DHTID& id) {
    return id.isValid() ? std::string() : "invalid chunk id: " + id.str();
}

bool BaseCommand::sendRequest() {
    // Done before a session is taken, so a refused argument costs no connection.
    std::string problem = checkArguments();
    if (!problem.empty()) {
        lastError = problem;
        return false;
    }

    // One request object serves both attempts, so whatever the first one adds to it is still there
    // in the second.
    Poco::Net::HTTPRequest request(getMethod(), getURL(), Poco::Net::HTTPMessage::HTTP_1_1);
    setRequestHeaders(request);
    const std::string contentType = getContentType();
    // Set after setRequestHeaders, so a non-empty getContentType replaces a Content-Type set
    // there.
    if (!contentType.empty())
        request.setContentType(contentType);
    // Has to follow the last header set above, or that header would go out unchecked.
    problem = findUnsafeHeader(request);
    if (!problem.empty()) {
        lastError = problem;
        return false;
    }
    const BodyWriter writer = getBodyWriter();

    bool connectionLost = false;
    bool lostBefore = false;
    // A session that cannot be had uses up an attempt too. Example: the first attempt loses its
    // connection, so the second starts with lostBefore true and connectionLost false; if it then
    // fails, the note about the first is added to lastError, and if it gets no session,
    // getSession's text stands.
    for (int attempt = 0; attempt < 2; ++attempt) {
        lostBefore = lostBefore || connectionLost;
        connectionLost = false;
        if (interrupted())
            break;
        PooledClientSession pooled = getSession();
        if (!pooled.isValid())
            continue;
        // The next attempt may go to a new pool on another port.
        request.erase(Poco::Net::HTTPRequest::HOST);
        const AttemptResult result = runAttempt(pooled, request, writer);
        // An interruption outranks the result, even a success: the socket may have been shut down
        // at any moment, so the session must not be used again.
        if (interrupted()) {
            pooled.abort();
            break;
        }
        switch (result) {
        case AttemptResult::Succeeded:
            return true;
        case AttemptResult::Failed:
            if (lostBefore)
                lastError += " (on a second attempt: the connection of the first was closed before the reply)";
            return false;
        case AttemptResult::ConnectionLost:
            connectionLost = true;
            // Other idle connections may have been closed by the service just like this one.
            // Dropping them keeps the second and last attempt from picking up another stale one.
            if (std::shared_ptr<SessionPool> pool = getNetworkSessionPool())
                pool->dropIdleSessions();
            break;
        }
    }
    // Tested first so that an interruption is reported as such, whatever error the cut connection
    // left in lastError.
    if (interrupted())
        lastError = "request interrupted";
    else if (connectionLost)
        lastError = "too many retries, giving up: the connection was closed before the reply";
    else if (lastError.empty())
        lastError = "too many retries, giving up";
    return false;
}

bool BaseCommand::interrupted() const {
    return interrupter_ && interrupter_->interrupted();
}

BaseCommand::AttemptResult BaseCommand::finish(bool result) {
    return result ? AttemptResult::Succeeded : AttemptResult::Failed;
}

// Poco's what() gives only the general name of the exception, so for Poco types the text is taken
// from message().
void BaseCommand::recordException(const char* where, const std::exception& e) {
    const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
    lastError = std::string("Exception in ") + where + " - type: " + exceptionClassName(e) +
                " message: " + (poco ? poco->message() : std::string(e.what()));
}

BaseCommand::AttemptResult BaseCommand::runAttempt(const PooledClientSession& pooled, Poco::Net::HTTPRequest& request,
                                                   const BodyWriter& writer) {
    Poco::Net::HTTPClientSession& session = *pooled.session();
    ConnectionProbe* probe = pooled.probe();
    // Kept outside the try block because the catch blocks log it.
    const std::string port = std::to_string(session.getPort());
    // A kept-alive connection the service has closed while it was idle fails
    // only once it is used: writing the request or waiting for the reply. Such
    // a failure before any reply byte is worth one more attempt on a fresh
    // connection, with the whole body sent again.
    const bool reused = probe && probe->reusesConnection();
    // Separates a lost connection, which may be retried, from a failure in the middle of a reply,
    // which may not: by then a handler may have passed on part of the body.
    bool replyStarted = false;
    // A handler that throws skips the reset after handleResponse, so the pointer is cleared again
    // here.
    replyConnection_ = nullptr;
    try {
        std::ostream& out = session.sendRequest(request);
        // Withdrawn before the catch blocks below close the session.
        std::optional<platform::PublishedDuplicate> published;
        // No real socket has this number, so the first call of publishSocket publishes.
        int publishedSocket = -1;
        // The session's socket published for the interrupter; false once it
        // was interrupted (its shutdown need not reach a read that starts later).
        const auto publishSocket = [&] {
            if (!interrupter_)
                return true;
            const int socket = session.socket().impl()->sockfd();
            if (socket != publishedSocket) {
                // The old duplicate is withdrawn before the next is published, so the two never
                // overlap.
                published.reset();
                published.emplace(*interrupter_, socket);
                publishedSocket = socket;
            }
            return !interrupter_->interrupted();
        };
        if (!publishSocket()) {
            pooled.abort();
            return AttemptResult::Failed;
        }
        if (writer) {
            std::optional<RequestBodyStream> direct;
            // The HTTP library holds the request's head in its body stream and
            // sends a small body with it in one write; a larger body goes
            // straight on the socket after the head.
            if (request.hasContentLength() && request.getContentLength64() > kDirectBodyAbove &&
                !request.getChunkedTransferEncoding() && out.flush())
                direct.emplace(session.socket(), static_cast<std::uint64_t>(request.getContentLength64()));
            std::ostream& body = direct ? static_cast<std::ostream&>(*direct) : out;
            // The flush pushes out bytes still buffered, so that a write error shows here and not
            // while waiting for the reply.
            if (!writer(body) || !body.flush()) {
                // Turns the stored failure back into an exception: on a reused connection an
                // IOException then reaches the catch block below with replyStarted still false and
                // becomes ConnectionLost. On a new connection, or when the writer itself gave up,
                // the attempt just fails.
                if (reused && direct && direct->failure())
                    std::rethrow_exception(direct->failure());
                if (reused && session.networkException())
                    session.networkException()->rethrow();
                lastError = "failed to stream request body" + connectionFailure(session, direct);
                pooled.abort();
                return AttemptResult::Failed;
            }
        }
        // A request without a body leaves only here. The stream keeps a write error to itself, so
        // the session is asked for it.
        out.flush();
        if (session.networkException())
            session.networkException()->rethrow();
        // A kept-alive session whose write failed (a shutdown by the
        // interrupter too) reconnects and sends again on a new socket.
        if (!publishSocket()) {
            pooled.abort();
            return AttemptResult::Failed;
        }
        // If the wait throws, replyStarted stays false and a reused connection can be retried.
        // Without a probe nothing tells when the first byte arrives, so the reply counts as
        // started.
        replyStarted = probe ? probe->awaitReply() : true;

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        replyStarted = true;
        bool result = false;
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
            replyConnection_ = probe;
            result = handleResponse(response, in);
            replyConnection_ = nullptr;
        } else {
            lastStatus = static_cast<int>(response.getStatus());
            result = handleError(response, in);
        }
        // Done for refused replies as well: an error status alone is no reason to give up the
        // connection.
        keepConnectionUsable(pooled, in);
        return finish(result);
    } catch (const Poco::Net::NoMessageException& e) {
        // This type derives from IOException, so its catch block must come first. The peer closed
        // without sending a reply, which is retried even on a new connection.
        logTrace("got a Poco::Net::NoMessageException - " + e.message() + " session port number: " + port);
        pooled.abort();
        return AttemptResult::ConnectionLost;
    } catch (const Poco::IOException& e) {
        pooled.abort();
        if (reused && !replyStarted) {
            logTrace("reused connection failed before the reply - type: " + exceptionClassName(e) +
                     " message: " + e.message() + " session port number: " + port);
            return AttemptResult::ConnectionLost;
        }
        recordException("sendRequest", e);
        return AttemptResult::Failed;
    } catch (const std::exception& e) {
        // Exceptions of the reply handlers end here too, such as the runtime_error of
        // getResponseJson for invalid JSON. They are not retried.
        pooled.abort();
        recordException("sendRequest", e);
        return AttemptResult::Failed;
    }
}

// Brings the connection to the start of the next reply by reading the rest of this one, or aborts
// it. The outcome of the command is already settled and does not change here.
void BaseCommand::keepConnectionUsable(const PooledClientSession& pooled, std::istream& body) {
    // Whatever a handler left unread would be taken for the next reply.
    if (body.bad()) {
        pooled.abort();
        return;
    }
    if (body.eof())
        return;
    try {
        readBody(body);
    } catch (const std::exception&) {
        pooled.abort();
    }
}

PooledClientSession BaseCommand::getSession() {
    // Stands outside the try block, so an exception from this check would leave sendRequest
    // instead of becoming a lastError.
    noCatalogWriteTransactionOpen([this] { return getMethod() + " " + getURL(); });
    try {
        std::shared_ptr<SessionPool> pool = getNetworkSessionPool();
        if (!pool) {
            lastError = "unable to retrieve session pool";
            return {};
        }
        if (!isConnectionAllowed(pool->address())) {
            lastError = "Remote endpoint not an allowed connection";
            return {};
        }
        PooledClientSession session = pool->getSession();
        if (!session.isValid())
            lastError = "Invalid session returned";
        return session;
    } catch (const Poco::Exception& e) {
        lastError = "Exception getting session - type: " + exceptionClassName(e) + " message: " + e.message();
        return {};
    }
}

std::size_t BaseCommand::readBody(std::istream& body, std::string* text) {
    // Let a failing connection throw instead of looking like the end of the body.
    body.exceptions(std::ios::badbit);
    char buffer[kBodyCopyStep];
    std::size_t total = 0;
    // The last read usually comes up short and fails, yet its bytes count, hence the test of
    // gcount. Example: 20000 bytes come as 8192, 8192 and 3616; the next read gets 0 and ends the
    // loop.
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
        const auto count = static_cast<std::size_t>(body.gcount());
        total += count;
        if (text)
            text->append(buffer, count);
    }
    return total;
}

bool BaseCommand::getResponseJson(const Poco::Net::HTTPResponse& response, std::istream& body, Json::Value& value) {
    std::string text;
    try {
        // Read before the media type is judged, so that a refused reply is still consumed and its
        // connection can be kept.
        readBody(body, &text);
        const Poco::Net::MediaType received(response.getContentType());
        // Only type and subtype are compared, so parameters such as a charset do not matter.
        if (!received.matches(kJsonMediaType.getType(), kJsonMediaType.getSubType())) {
            lastError = "Wrong media type, expected " + kJsonMediaType.toString() + " received " + received.toString();
            return false;
        }
    } catch (const Poco::Exception& e) {
        lastError = "Exception in getResponseJson - type: " + exceptionClassName(e) + " message: " + e.message();
        return false;
    }
    std::string errors;
    if (!json::parseJsonText(text, value, errors))
        throw std::runtime_error(errors);
    return true;
}

bool BaseCommand::getResponseInteger(const Poco::Net::HTTPResponse& response, std::istream& body, const char* member,
                                     const char* failureLine, std::int32_t& value) {
    // Set first, so the caller finds 0 after a failure as well.
    value = 0;
    Json::Value document;
    if (!getResponseJson(response, body, document)) {
        logTrace(failureLine);
        return false;
    }
    if (!document.isObject())
        throw json::JsonConversionException("invalid type, should be an object");
    value = json::readInt32(document, member);
    return true;
}

// The false result makes runAttempt report Failed, so an error status is not retried.
bool BaseCommand::handleError(Poco::Net::HTTPResponse& response, std::istream& body) {
    lastError = response.getReason();
    Json::Value document;
    if (getResponseJson(response, body, document) && document.isObject() && document.isMember("description")) {
        std::string description = document["description"].asString();
        // Used only beside a description: "pool full" and "node 3" give "pool full - node 3". An
        // object or array in either member makes asString throw, which runAttempt records.
        if (document.isMember("extended_description"))
            description += " - " + document["extended_description"].asString();
        lastError = description;
    }
    return false;
}

bool BaseCommand::expectEmptyBody(std::istream& body, const char* failureLine) {
    // Reads to the end even though one byte settles it, which leaves the connection ready for the
    // next reply.
    if (readBody(body) > 0) {
        lastError = "Message contained an unexpected body";
        if (failureLine)
            logTrace(failureLine);
        return false;
    }
    return true;
}

// lastStatus is not set on this path, because the reply it refuses had status 200.
bool BaseCommand::rejectResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    lastError = "Response not expected or wrong type";
    readBody(body);
    return false;
}

std::string BaseGetCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_GET;
}

std::string BaseGetCommand::getContentType() const {
    return {};
}

std::string BasePutCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_PUT;
}

bool BasePutCommand::handleResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    return expectEmptyBody(body);
}

std::string BasePostCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_POST;
}

std::string BaseDeleteCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_DELETE;
}

std::string BaseDeleteCommand::getContentType() const {
    return {};
}

bool BaseDeleteCommand::handleResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    return expectEmptyBody(body);
}

std::string BaseReplicateCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_PUT;
}

// Replication uses PUT without a media type of its own; the empty text leaves the header out.
std::string BaseReplicateCommand::getContentType() const {
    return {};
}

bool BaseReplicateCommand::handleResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    return expectEmptyBody(body, "BaseReplicateCommand::handleResponse: Exit. Poco::StreamCopier::copyStream Failed!");
}

} // namespace zarv::network::backup::commands
