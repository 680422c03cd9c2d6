#include "ui_api/handlers/StatusHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* StatusHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new StatusHandler(segments);
}

void StatusHandler::buildRoutes(RouteTable<StatusHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "status"), &StatusHandler::getStatus, RouteAccess::open);
    routes.add(UriElements("GET", "vrapi", "status", "backup", "range", "", ""), &StatusHandler::getBackupActivityRange, RouteAccess::session);
}

std::optional<HandlerMethod> StatusHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StatusHandler::getStatus(HTTPServerRequest&, HTTPServerResponse&) {}

void StatusHandler::getBackupActivityRange(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
