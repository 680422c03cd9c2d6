/*
 * Lists, saves and deletes the rules that select files by file type for a backup plan. Each method
 * opens the request's session, works through a FileTypeSelectionRuleStore on it and throws
 * DBErrorException when a store call fails. A rule is addressed by plan GUID and file type number;
 * the save takes only the number from the path, the delete takes both.
 */
#include "ui_api/handlers/FileTypeSelectionRulesHandler.h"

#include "datastore/Exceptions.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/documents/CatalogJson.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileTypeSelectionRulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new FileTypeSelectionRulesHandler(segments);
}

void FileTypeSelectionRulesHandler::buildRoutes(RouteTable<FileTypeSelectionRulesHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "filetypeselectionrules"), &FileTypeSelectionRulesHandler::getFileTypeSelectionRules, RouteAccess::session);
    // The last element is the file type number, read as segment 4 by the PUT and the DELETE.
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "filetypeselectionrule", ""), &FileTypeSelectionRulesHandler::putFileTypeSelectionRule, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "filetypeselectionrule", ""), &FileTypeSelectionRulesHandler::deleteFileTypeSelectionRule, RouteAccess::session);
}

std::optional<HandlerMethod> FileTypeSelectionRulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileTypeSelectionRulesHandler::getFileTypeSelectionRules(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileTypeSelectionRuleStore store(&session);
    std::vector<data::FileTypeSelectionRule> rules;
    if (!store.getFileTypeSelectionRules(rules))
        throw DBErrorException(store);
    Json::Value reply;
    json::toJson(rules, reply);
    sendOkJson(response, reply);
}

// The plan is the body's: the path's GUID is not compared.
void FileTypeSelectionRulesHandler::putFileTypeSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileTypeSelectionRuleStore store(&session);
    // The number is converted before the body is read, so a text that castNumber rejects ends the
    // request early.
    const auto fileTypeID = castNumber<Poco::Int32>(segments().at(4));
    Json::Value body;
    readJsonBody(request, body);
    // The rule starts out fresh and not from a stored one, so what the body leaves out is not
    // filled in from the catalog.
    data::FileTypeSelectionRule rule;
    json::fromJson(body, rule);
    // This has to follow fromJson, so that the path's number wins over one in the body: a PUT to
    // filetypeselectionrule/7 whose body says 3 saves the rule for type 7.
    rule.fileTypeID = fileTypeID;
    if (!store.saveFileTypeSelectionRule(rule))
        throw DBErrorException(store);
    sendOk(response);
}

void FileTypeSelectionRulesHandler::deleteFileTypeSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileTypeSelectionRuleStore store(&session);
    const auto fileTypeID = castNumber<Poco::Int32>(segments().at(4));
    data::FileTypeSelectionRule rule;
    // The delete works on a rule object, so the rule is first loaded by the path's plan GUID and
    // file type number.
    if (!store.getFileTypeSelectionRule(segments().at(2), fileTypeID, rule))
        throw DBErrorException(store);
    if (!store.deleteFileTypeSelectionRule(rule))
        throw DBErrorException(store);
    sendOk(response);
}

} // namespace zarv::ui_api
