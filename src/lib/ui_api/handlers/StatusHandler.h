#pragma once

#include "fileprocessor/StatusDocument.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/DateTime.h>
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

    // "%Y-%m-%dT%H:%M:%S" plus a zone designator that is read but not
    // applied: the date-time is the machine's local time, converted to UTC.
    static bool parseActivityDate(const std::string& text, Poco::DateTime& utc);

    // The status document: seven arrays, empty ones as "[]".
    static void writeStatusJson(const backup::StatusDocument& document, Json::Value& out);
};

} // namespace zarv::ui_api
