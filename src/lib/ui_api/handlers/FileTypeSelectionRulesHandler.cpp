#include "ui_api/handlers/FileTypeSelectionRulesHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileTypeSelectionRulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new FileTypeSelectionRulesHandler(segments);
}

void FileTypeSelectionRulesHandler::buildRoutes(RouteTable<FileTypeSelectionRulesHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "filetypeselectionrules"), &FileTypeSelectionRulesHandler::getFileTypeSelectionRules, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "filetypeselectionrule", ""), &FileTypeSelectionRulesHandler::putFileTypeSelectionRule, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "filetypeselectionrule", ""), &FileTypeSelectionRulesHandler::deleteFileTypeSelectionRule, RouteAccess::session);
}

std::optional<HandlerMethod> FileTypeSelectionRulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileTypeSelectionRulesHandler::getFileTypeSelectionRules(HTTPServerRequest&, HTTPServerResponse&) {}

void FileTypeSelectionRulesHandler::putFileTypeSelectionRule(HTTPServerRequest&, HTTPServerResponse&) {}

void FileTypeSelectionRulesHandler::deleteFileTypeSelectionRule(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
