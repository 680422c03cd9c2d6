#include "ui_api/DefaultHandler.h"

#include "utils/Logging.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace zarv::ui_api {

namespace {

constexpr int kMisdirectedRequest = 421;

} // namespace

void DefaultHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.send();
}

void MisdirectedRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
    logTrace("request refused - Host: " + request.get("Host", ""));
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(kMisdirectedRequest),
                                "Misdirected Request");
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
}

} // namespace zarv::ui_api
