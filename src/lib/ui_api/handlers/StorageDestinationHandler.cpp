/*
 * Lists, adds and removes the storage destinations of a backup plan over HTTP. buildRoutes ties a
 * method and path to a member function, findHandlerMethod picks the one for a request, and that
 * function opens the request's database session, works through a StorageDestinationStore and sends
 * the reply. A store failure leaves as a DBErrorException before a success reply is sent.
 */
#include "ui_api/handlers/StorageDestinationHandler.h"

#include "datastore/Exceptions.h"
#include "ui_api/documents/CatalogJson.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* StorageDestinationHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new StorageDestinationHandler(segments);
}

void StorageDestinationHandler::buildRoutes(RouteTable<StorageDestinationHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID", "storagedestinations"), &StorageDestinationHandler::getStorageDestinations, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "storagedestination"), &StorageDestinationHandler::postStorageDestination, RouteAccess::session);
    // The empty last element stands for the destination's id, so in
    // vrapi/backupplans/P/storagedestination/D the plan P is element 2 and the destination D is
    // element 4.
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "storagedestination", ""), &StorageDestinationHandler::deleteStorageDestination, RouteAccess::session);
}

std::optional<HandlerMethod> StorageDestinationHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StorageDestinationHandler::getStorageDestinations(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    // The store keeps working on this session by pointer, so the session must be declared first
    // and outlive it.
    data::StorageDestinationStore store(&session);
    std::vector<data::StorageDestination> destinations;
    if (!store.getDestinationsForPlan(segments().at(2), destinations))
        throw DBErrorException(store);
    // A default Json::Value is null; starting from an array gives the writer an array even for a
    // plan without destinations.
    Json::Value reply(Json::arrayValue);
    json::toJson(destinations, reply);
    sendOkJson(response, reply);
}

// The body's "backupPlanGUID" chooses the plan, not the path.
void StorageDestinationHandler::postStorageDestination(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    Json::Value body;
    readJsonBody(request, body);
    data::StorageDestination destination;
    json::fromJson(body, destination);
    data::StorageDestinationStore store(&session);
    if (!store.addDestination(destination))
        throw DBErrorException(store);
    Json::Value reply;
    // Written from the record after the store call, not echoed from the body, so members that
    // fromJson did not take over do not come back.
    json::toJson(destination, reply);
    sendOkJson(response, reply);
}

void StorageDestinationHandler::deleteStorageDestination(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::StorageDestinationStore store(&session);
    if (!store.removeDestination(segments().at(2), segments().at(4)))
        throw DBErrorException(store);
    sendOk(response);
}

} // namespace zarv::ui_api
