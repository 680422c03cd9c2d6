#include "ui_api/handlers/SchedulesHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* SchedulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new SchedulesHandler(segments);
}

void SchedulesHandler::buildRoutes(RouteTable<SchedulesHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID", "schedule"), &SchedulesHandler::getSchedule, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "schedule"), &SchedulesHandler::putSchedule, RouteAccess::session);
}

std::optional<HandlerMethod> SchedulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void SchedulesHandler::getSchedule(HTTPServerRequest&, HTTPServerResponse&) {}

void SchedulesHandler::putSchedule(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
