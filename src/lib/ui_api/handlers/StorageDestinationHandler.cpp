#include "ui_api/handlers/StorageDestinationHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* StorageDestinationHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new StorageDestinationHandler(segments);
}

void StorageDestinationHandler::buildRoutes(RouteTable<StorageDestinationHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID", "storagedestinations"), &StorageDestinationHandler::getStorageDestinations, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "storagedestination"), &StorageDestinationHandler::postStorageDestination, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "storagedestination", ""), &StorageDestinationHandler::deleteStorageDestination, RouteAccess::session);
}

std::optional<HandlerMethod> StorageDestinationHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StorageDestinationHandler::getStorageDestinations(HTTPServerRequest&, HTTPServerResponse&) {}

void StorageDestinationHandler::postStorageDestination(HTTPServerRequest&, HTTPServerResponse&) {}

void StorageDestinationHandler::deleteStorageDestination(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
