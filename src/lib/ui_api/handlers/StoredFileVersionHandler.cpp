#include "ui_api/handlers/StoredFileVersionHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* StoredFileVersionHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new StoredFileVersionHandler(segments);
}

void StoredFileVersionHandler::buildRoutes(RouteTable<StoredFileVersionHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "localfiles", "GUID", "storedfileversions"), &StoredFileVersionHandler::getStoredFileVersions, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "status"), &StoredFileVersionHandler::postStoredFileVersionStatus, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "state"), &StoredFileVersionHandler::postStoredFileVersionState, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "label"), &StoredFileVersionHandler::postStoredFileVersionLabel, RouteAccess::session);
}

std::optional<HandlerMethod> StoredFileVersionHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StoredFileVersionHandler::getStoredFileVersions(HTTPServerRequest&, HTTPServerResponse&) {}

void StoredFileVersionHandler::postStoredFileVersionStatus(HTTPServerRequest&, HTTPServerResponse&) {}

void StoredFileVersionHandler::postStoredFileVersionState(HTTPServerRequest&, HTTPServerResponse&) {}

void StoredFileVersionHandler::postStoredFileVersionLabel(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
