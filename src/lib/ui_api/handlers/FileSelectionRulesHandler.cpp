#include "ui_api/handlers/FileSelectionRulesHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileSelectionRulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new FileSelectionRulesHandler(segments);
}

void FileSelectionRulesHandler::buildRoutes(RouteTable<FileSelectionRulesHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "fileselectionrules"), &FileSelectionRulesHandler::getFileSelectionRules, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "fileselectionrule"), &FileSelectionRulesHandler::postFileSelectionRule, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "fileselectionrule", ""), &FileSelectionRulesHandler::putFileSelectionRule, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "fileselectionrule", ""), &FileSelectionRulesHandler::deleteFileSelectionRule, RouteAccess::session);
}

std::optional<HandlerMethod> FileSelectionRulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileSelectionRulesHandler::getFileSelectionRules(HTTPServerRequest&, HTTPServerResponse&) {}

void FileSelectionRulesHandler::postFileSelectionRule(HTTPServerRequest&, HTTPServerResponse&) {}

void FileSelectionRulesHandler::putFileSelectionRule(HTTPServerRequest&, HTTPServerResponse&) {}

void FileSelectionRulesHandler::deleteFileSelectionRule(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
