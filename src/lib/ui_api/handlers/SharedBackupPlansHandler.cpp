#include "ui_api/handlers/SharedBackupPlansHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* SharedBackupPlansHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new SharedBackupPlansHandler(segments);
}

void SharedBackupPlansHandler::buildRoutes(RouteTable<SharedBackupPlansHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "users"), &SharedBackupPlansHandler::getSharingUsers, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "machines"), &SharedBackupPlansHandler::getSharingMachines, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "GUID", "backupplans"), &SharedBackupPlansHandler::getSharedBackupPlans, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "sharedbackupplans", "", "GUID", "GUID", "login"), &SharedBackupPlansHandler::postSharedBackupPlanLogin, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "GUID", "GUID", "sharedfiles"), &SharedBackupPlansHandler::getSharedFiles, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "GUID", "GUID", "fileinfo"), &SharedBackupPlansHandler::getSharedFileInfos, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "GUID", "GUID", "fileinfo", "GUID"), &SharedBackupPlansHandler::getSharedFileInfo, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "sharedbackupplans", "", "GUID", "GUID", "GUID", "storedfileversions"), &SharedBackupPlansHandler::getSharedStoredFileVersions, RouteAccess::session);
}

std::optional<HandlerMethod> SharedBackupPlansHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void SharedBackupPlansHandler::getSharingUsers(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharingMachines(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharedBackupPlans(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::postSharedBackupPlanLogin(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharedFiles(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharedFileInfos(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharedFileInfo(HTTPServerRequest&, HTTPServerResponse&) {}

void SharedBackupPlansHandler::getSharedStoredFileVersions(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
