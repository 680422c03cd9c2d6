/*
 * Holds the handlers that answer without a route's own code, and the wrapper that runs around a
 * route's handler. The refusals send an empty body and close the connection, so unread request
 * bytes cannot be taken for another request. The wrapper keeps the connection usable by reading on
 * to the end of the declared body.
 */
#include "ui_api/DefaultHandler.h"

#include "ui_api/dispatch/BaseRequestHandler.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <istream>

namespace zarv::ui_api {

void DefaultHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
}

RefusalHandler::RefusalHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string logLine)
    : status_(status), logLine_(std::move(logLine)) {}

void RefusalHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    logTrace(logLine_);
    response.setStatusAndReason(status_);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
}

void WrongMediaTypeHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    // The check's exception supplies the code and message of the error response.
    try {
        BaseRequestHandler::requireJsonMediaType(request);
    } catch (const Poco::Exception& exception) {
        BaseRequestHandler::sendInternalServerError(RequestError{2, exception.code(), exception.message()}, request,
                                                    response);
    }
}

// Takes ownership of the inner handler, which is deleted with this one.
BodyDrainingHandler::BodyDrainingHandler(Poco::Net::HTTPRequestHandler* inner) : inner_(inner) {}

void BodyDrainingHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    inner_->handleRequest(request, response);
    // Nothing needs draining when no length was declared or the connection closes after the
    // response.
    if (!request.hasContentLength() || !response.getKeepAlive())
        return;
    std::istream& body = request.stream();
    char buffer[8192];
    // A short last read fails but still counts its bytes: of 10000 left, the reads give 8192, then
    // 1808, then 0, which ends the loop.
    while (body.read(buffer, sizeof(buffer)) || body.gcount() > 0) {
    }
}

} // namespace zarv::ui_api
