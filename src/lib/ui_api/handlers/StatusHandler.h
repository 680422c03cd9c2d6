#pragma once

#include "fileprocessor/StatusDocument.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class StatusHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    // A handler for the method GET only; none (the server answers 501) for any other.
    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<StatusHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getStatus(HTTPServerRequest& request, HTTPServerResponse& response);
    void getBackupActivityRange(HTTPServerRequest& request, HTTPServerResponse& response);

    // The status document: seven arrays, empty ones as "[]".
    static void writeStatusJson(const backup::StatusDocument& document, Json::Value& out);
};

} // namespace zarv::ui_api
