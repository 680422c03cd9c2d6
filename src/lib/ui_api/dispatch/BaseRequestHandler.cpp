/*
 * Runs a request for the route handlers built on it and turns their exceptions into replies.
 * handleRequest calls dispatch, which looks up the route's method, checks access and calls the
 * method; an exception from any of these steps comes back to handleRequest, whose catch clauses
 * choose the HTTP status and the error codes. Route methods can read their input with readJsonBody
 * and answer with the send functions. A request gets one reply: the empty and error replies are
 * skipped once something has been sent.
 */
#include "ui_api/dispatch/BaseRequestHandler.h"

#include "datastore/Exceptions.h"
#include "ui_api/json/JsonConversionException.h"
#include "ui_api/json/JsonText.h"
#include "utils/FreedMemory.h"
#include "utils/Logging.h"

#include <Poco/Net/MediaType.h>
#include <Poco/StreamCopier.h>
#include <boost/lexical_cast.hpp>
#include <json/value.h>

#include <exception>
#include <sstream>

namespace zarv {

namespace {

void sendEmpty(HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status) {
    // Status and headers are on the wire by then and cannot be changed.
    if (response.sent())
        return;
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.send();
}

std::string requestLine(HTTPServerRequest& request) {
    return "verb: " + request.getMethod() + " url: " + request.getURI();
}

// Two codes are in play: status is the HTTP one, error.status the API's own, passed on for the
// JSON and the log. The log line is written even if a reply had already begun and the error can no
// longer be shown to the client.
void sendError(const char* prefix, Poco::Net::HTTPResponse::HTTPStatus status, const RequestError& error,
               HTTPServerRequest& request, HTTPServerResponse& response) {
    if (!response.sent()) {
        Json::Value document;
        writeErrorJson(error, document);
        response.setStatusAndReason(status);
        BaseRequestHandler::sendJson(response, document);
    }
    logTrace(std::string(prefix) + requestLine(request) + " status: " + errorDescription(error.status) + " - " +
             error.extendedDescription);
}

RequestError errorOf(int status, int extendedStatus, const std::string& text) {
    return RequestError{status, extendedStatus, text};
}

} // namespace

BaseRequestHandler::BaseRequestHandler(std::vector<std::string> segments) : segments_(std::move(segments)) {}

BaseRequestHandler::~BaseRequestHandler() = default;

// The base lets each request through. A throw from this call in dispatch keeps the route's method
// from running.
void BaseRequestHandler::checkAccess(HTTPServerRequest&, RouteAccess) {}

namespace {

// A body from this size on may have made a parsed tree many times larger.
constexpr std::int64_t kLargeBody = 256 * 1024;

} // namespace

void BaseRequestHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    // What the request's parse took goes back to the system once it is answered.
    struct FreedAfterLargeBody {
        bool large;
        // Runs after the try block and its catch clauses, so also after an error reply, when the
        // objects made during dispatch are gone. A body of exactly 262144 bytes counts as large.
        ~FreedAfterLargeBody() {
            if (large)
                returnFreedMemory();
        }
    } freedAfter{request.hasContentLength() && request.getContentLength64() >= kLargeBody};
    // std::exception must stay last, since the exceptions of Poco, Boost and JsonCpp derive from
    // it. The first argument of errorOf is the API's own status: text that lexical_cast cannot
    // convert, for example, gives HTTP 400 with API status 3.
    try {
        dispatch(request, response);
    } catch (const AuthenticationRequiredException&) {
        sendUnauthorized(response);
    } catch (const DBMissingException&) {
        sendInternalServerError(errorOf(1, 0, ""), request, response);
    } catch (const json::JsonConversionException& exception) {
        sendBadRequest(errorOf(0, exception.code(), exception.message()), request, response);
    } catch (const DBErrorException& exception) {
        sendBadRequest(errorOf(4, exception.code(), exception.message()), request, response);
    } catch (const InvalidEntityException& exception) {
        sendBadRequest(errorOf(5, 0, exception.message()), request, response);
    } catch (const Poco::Exception& exception) {
        sendInternalServerError(errorOf(2, exception.code(), exception.message()), request, response);
    } catch (const boost::bad_lexical_cast& exception) {
        sendBadRequest(errorOf(3, 0, exception.what()), request, response);
    } catch (const Json::Exception& exception) {
        sendBadRequest(errorOf(0, 0, exception.what()), request, response);
    } catch (const std::exception& exception) {
        sendInternalServerError(errorOf(2, 0, exception.what()), request, response);
    }
}

void BaseRequestHandler::dispatch(HTTPServerRequest& request, HTTPServerResponse& response) {
    const std::optional<HandlerMethod> method = findHandlerMethod(request);
    if (!method) {
        // findHandlerMethod may have answered the request itself before it returned none; only
        // otherwise is a 404 sent.
        if (response.sent()) {
            logTrace("already sent a response");
        } else {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setContentLength(0);
            response.send();
        }
        logTrace("invalid url - " + requestLine(request));
        return;
    }
    checkAccess(request, method->access);
    method->call(request, response);
    // A method that returns without replying would leave the client without an answer;
    // handleRequest turns this throw into a 500 with API status 2.
    if (!response.sent())
        throw Poco::Exception("handler did not send response.");
}

void BaseRequestHandler::sendOk(HTTPServerResponse& response) {
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_OK);
}

void BaseRequestHandler::sendNotModified(HTTPServerResponse& response) {
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED);
}

void BaseRequestHandler::sendConflict(HTTPServerResponse& response) {
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_CONFLICT);
}

void BaseRequestHandler::sendUnauthorized(HTTPServerResponse& response) {
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
}

void BaseRequestHandler::sendInternalError(HTTPServerResponse& response) {
    sendEmpty(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
}

// Leaves the status as the caller set it, so sendError can use it with 400 or 500. Type and length
// must be set before send(), which writes the head. The length counts bytes, not characters: "é"
// in UTF-8 counts as 2.
void BaseRequestHandler::sendJsonString(HTTPServerResponse& response, const std::string& text) {
    Poco::Net::MediaType type("application", "json");
    type.setParameter("charset", "utf-8");
    response.setContentType(type);
    response.setContentLength(static_cast<std::streamsize>(text.size()));
    response.send() << text;
}

void BaseRequestHandler::sendJson(HTTPServerResponse& response, const Json::Value& value) {
    sendJsonString(response, json::toStyledText(value));
}

void BaseRequestHandler::sendOkJson(HTTPServerResponse& response, const Json::Value& value) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    sendJson(response, value);
}

void BaseRequestHandler::sendPlainText(HTTPServerResponse& response, const std::string& text) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    Poco::Net::MediaType type("text", "plain");
    type.setParameter("charset", "utf-8");
    response.setContentType(type);
    response.setContentLength(static_cast<std::streamsize>(text.size()));
    response.send() << text;
}

void BaseRequestHandler::sendBadRequest(const RequestError& error, HTTPServerRequest& request,
                                        HTTPServerResponse& response) {
    sendError("bad request - ", Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, error, request, response);
}

void BaseRequestHandler::sendInternalServerError(const RequestError& error, HTTPServerRequest& request,
                                                 HTTPServerResponse& response) {
    sendError("internal server error - ", Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, error, request,
              response);
}

void BaseRequestHandler::requireJsonMediaType(const HTTPServerRequest& request) {
    const std::string received = request.get("Content-Type", "");
    // Compares type and subtype without regard to case or parameters, so "application/json;
    // charset=utf-8" passes. A missing header counts as a mismatch.
    if (!Poco::Net::MediaType(received).matches("application", "json"))
        throw WrongMediaTypeException(received, "application/json");
}

// Throws for a wrong media type, a body cut short or text that does not parse; handleRequest
// answers the last two with a 400 and API status 0.
void BaseRequestHandler::readJsonBody(HTTPServerRequest& request, Json::Value& value) {
    requireJsonMediaType(request);
    // Without "Content-Length" the body is empty, never "until the client closes".
    std::string body;
    if (request.hasContentLength()) {
        // Reads the whole body into memory, which UIRequestHandlerFactory has limited to 1 MiB. If
        // 100 bytes were declared and 60 arrived, the check below throws before anything is
        // parsed.
        Poco::StreamCopier::copyToString(request.stream(), body);
        // Cut short (the client closed, or was too slow): not the body it declared.
        if (static_cast<std::int64_t>(body.size()) != request.getContentLength64())
            throw json::JsonConversionException("incomplete body");
    }
    std::string errors;
    // The parser's own message goes into the exception and from there to the error reply.
    if (!json::parseJsonText(body, value, errors))
        throw json::JsonConversionException(errors);
}

} // namespace zarv
