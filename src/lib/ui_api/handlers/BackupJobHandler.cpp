#include "ui_api/handlers/BackupJobHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* BackupJobHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new BackupJobHandler(segments);
}

void BackupJobHandler::buildRoutes(RouteTable<BackupJobHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "backupjobs"), &BackupJobHandler::getBackupJobs, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "backupplans", "backupjobs"), &BackupJobHandler::postBackupJobs, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID", "backupjob"), &BackupJobHandler::getBackupJob, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "backupjob"), &BackupJobHandler::postBackupJob, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "backupjob"), &BackupJobHandler::deleteBackupJob, RouteAccess::session);
}

std::optional<HandlerMethod> BackupJobHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void BackupJobHandler::getBackupJobs(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupJobHandler::postBackupJobs(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupJobHandler::getBackupJob(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupJobHandler::postBackupJob(HTTPServerRequest&, HTTPServerResponse&) {}

void BackupJobHandler::deleteBackupJob(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
