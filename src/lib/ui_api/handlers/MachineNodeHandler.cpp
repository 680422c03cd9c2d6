#include "ui_api/handlers/MachineNodeHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* MachineNodeHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new MachineNodeHandler(segments);
}

void MachineNodeHandler::buildRoutes(RouteTable<MachineNodeHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "machines", "local"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "storagenodes"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "storagenodes"), &MachineNodeHandler::postStorageNode, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "storagenodes", "test"), &MachineNodeHandler::postStorageNodeTest, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "storagenodes", "GUID"), &MachineNodeHandler::putStorageNode, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "storagenodes", "GUID", "path"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "storagenodes", "GUID"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "storagenodes", "local"), &MachineNodeHandler::getLocalStorageNode, RouteAccess::session);
}

std::optional<HandlerMethod> MachineNodeHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void MachineNodeHandler::passThruRequest(HTTPServerRequest&, HTTPServerResponse&) {}

void MachineNodeHandler::postStorageNode(HTTPServerRequest&, HTTPServerResponse&) {}

void MachineNodeHandler::postStorageNodeTest(HTTPServerRequest&, HTTPServerResponse&) {}

void MachineNodeHandler::putStorageNode(HTTPServerRequest&, HTTPServerResponse&) {}

void MachineNodeHandler::getLocalStorageNode(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
