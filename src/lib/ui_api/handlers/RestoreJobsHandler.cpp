#include "ui_api/handlers/RestoreJobsHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* RestoreJobsHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new RestoreJobsHandler(segments);
}

void RestoreJobsHandler::buildRoutes(RouteTable<RestoreJobsHandler>& routes) {
    routes.add(UriElements("POST", "vrapi", "restorejobs"), &RestoreJobsHandler::postRestoreJob, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "restorejobs", "pointintime"), &RestoreJobsHandler::postPointInTimeRestoreJob, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "restorejobs", "", "GUID", "GUID"), &RestoreJobsHandler::postSharedRestoreJob, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "restorejobs", "GUID", "cancel"), &RestoreJobsHandler::postCancelRestoreJob, RouteAccess::session);
}

std::optional<HandlerMethod> RestoreJobsHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void RestoreJobsHandler::postRestoreJob(HTTPServerRequest&, HTTPServerResponse&) {}

void RestoreJobsHandler::postPointInTimeRestoreJob(HTTPServerRequest&, HTTPServerResponse&) {}

void RestoreJobsHandler::postSharedRestoreJob(HTTPServerRequest&, HTTPServerResponse&) {}

void RestoreJobsHandler::postCancelRestoreJob(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
