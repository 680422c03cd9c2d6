#include "ui_api/handlers/EventLogHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* EventLogHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new EventLogHandler(segments);
}

void EventLogHandler::buildRoutes(RouteTable<EventLogHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "eventlog"), &EventLogHandler::getEventLog, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "eventlog", "range", "", ""), &EventLogHandler::getEventLogRange, RouteAccess::session);
}

std::optional<HandlerMethod> EventLogHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void EventLogHandler::getEventLog(HTTPServerRequest&, HTTPServerResponse&) {}

void EventLogHandler::getEventLogRange(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
