#include "ui_api/handlers/AlertHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* AlertHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new AlertHandler(segments);
}

void AlertHandler::buildRoutes(RouteTable<AlertHandler>& routes) {
    routes.add(UriElements("DELETE", "vrapi", "alerts", ""), &AlertHandler::deleteAlert, RouteAccess::session);
}

std::optional<HandlerMethod> AlertHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void AlertHandler::deleteAlert(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
