#include "ui_api/handlers/BackupPlanHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* BackupPlanHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new BackupPlanHandler(segments);
}

void BackupPlanHandler::buildRoutes(RouteTable<BackupPlanHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans"), &BackupPlanHandler::getBackupPlans, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans"), &BackupPlanHandler::postBackupPlan, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::getBackupPlan, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::putBackupPlan, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::deleteBackupPlan, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "commit"), &BackupPlanHandler::postBackupPlanCommit, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "favorites"), &BackupPlanHandler::getFavorites, RouteAccess::open);
}

std::optional<HandlerMethod> BackupPlanHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void BackupPlanHandler::getBackupPlans(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::postBackupPlan(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::getBackupPlan(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::putBackupPlan(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::deleteBackupPlan(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::postBackupPlanCommit(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupPlanHandler::getFavorites(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
