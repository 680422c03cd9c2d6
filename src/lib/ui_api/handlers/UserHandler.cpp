#include "ui_api/handlers/UserHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* UserHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new UserHandler(segments);
}

void UserHandler::buildRoutes(RouteTable<UserHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "user"), &UserHandler::getUser, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "user"), &UserHandler::putUser, RouteAccess::session);
}

std::optional<HandlerMethod> UserHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void UserHandler::getUser(HTTPServerRequest&, HTTPServerResponse&) {}

void UserHandler::putUser(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
