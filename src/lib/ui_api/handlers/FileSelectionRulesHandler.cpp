/*
 * Lists, adds, changes and deletes the file selection rules of backup plans. Apart from the list,
 * the methods first make sure that the plan in the path is live, through readLivePlan, directly or
 * by way of readPathRule. Adding also demands that the rule's path exists on this machine, while
 * changing and deleting start from the stored rule that readPathRule returns. Store failures and
 * missing plans or rules leave the methods as exceptions.
 */
#include "ui_api/handlers/FileSelectionRulesHandler.h"

#include "datastore/Exceptions.h"
#include "datastore/FileSelectionRuleStore.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/documents/CatalogJson.h"
#include "ui_api/handlers/PlanLookup.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zarv::ui_api {

namespace {

// Whether a file or folder of that path exists on this machine. A path that
// is not absolute counts as absent: the agent's working folder says nothing
// about the user's files. Any failure but a missing entry or folder throws.
bool ruleTargetExists(const std::string& rule) {
    // This must come before front(), which is undefined on an empty string. An empty rule is an
    // error of its own, not an absent target, so it does not lead to the conflict reply.
    if (rule.empty())
        throw Poco::Exception("empty file selection rule");
    if (rule.front() != '/')
        return false;
    struct stat status {};
    // lstat looks at the entry itself and does not follow a final symbolic link, so a link whose
    // target is gone still counts as existing.
    if (::lstat(rule.c_str(), &status) == 0)
        return true;
    // ENOTDIR means that a part of the path before the last is not a folder: with a plain file
    // /a/b, the path /a/b/c gives it. Other errors, such as a folder that may not be searched
    // (EACCES), leave it open whether the target exists, so they must not be taken for absence.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw Poco::Exception(std::strerror(errno));
}

} // namespace

Poco::Net::HTTPRequestHandler* FileSelectionRulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    // The method is not looked at here; the routes below tell GET, POST, PUT and DELETE apart.
    return new FileSelectionRulesHandler(segments);
}

void FileSelectionRulesHandler::buildRoutes(RouteTable<FileSelectionRulesHandler>& routes) {
    // This path has no plan GUID: the list is read by getAllFileSelectionRules, which is given no
    // plan.
    routes.add(UriElements("GET", "vrapi", "backupplans", "fileselectionrules"), &FileSelectionRulesHandler::getFileSelectionRules, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "fileselectionrule"), &FileSelectionRulesHandler::postFileSelectionRule, RouteAccess::session);
    // The last element is the rule's number, which readPathRule takes from segment 4; the plan's
    // GUID is segment 2.
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "fileselectionrule", ""), &FileSelectionRulesHandler::putFileSelectionRule, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID", "fileselectionrule", ""), &FileSelectionRulesHandler::deleteFileSelectionRule, RouteAccess::session);
}

std::optional<HandlerMethod> FileSelectionRulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileSelectionRulesHandler::getFileSelectionRules(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileSelectionRuleStore store(&session);
    std::vector<data::FileSelectionRule> rules;
    if (!store.getAllFileSelectionRules(rules))
        throw DBErrorException(store);
    Json::Value reply;
    json::toJson(rules, reply);
    sendOkJson(response, reply);
}

void FileSelectionRulesHandler::postFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupPlanStore plans(&session);
    // The plan is read before the body, so a request for a missing plan ends here, and
    // addFileSelectionRule gets the plan as stored.
    const data::BackupPlan plan = readLivePlan(plans, segments().at(2));
    Json::Value body;
    readJsonBody(request, body);
    data::FileSelectionRule rule;
    json::fromJson(body, rule);
    // A missing target is answered as a conflict and nothing is stored. Other failures of the
    // check throw instead.
    if (!ruleTargetExists(rule.rule)) {
        logTrace("createFileSelectionRule failed to find " + rule.rule);
        sendConflict(response);
        return;
    }
    data::FileSelectionRuleStore store(&session);
    if (!store.addFileSelectionRule(plan, rule))
        throw DBErrorException(store);
    Json::Value reply;
    // The reply is built from the rule object after the add, so it shows anything the store has
    // set in it.
    json::toJson(rule, reply);
    sendOkJson(response, reply);
}

void FileSelectionRulesHandler::putFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileSelectionRuleStore store(&session);
    data::FileSelectionRule rule = readPathRule(session, store);
    Json::Value body;
    readJsonBody(request, body);
    // The body is laid over the stored rule, so a field that fromJson does not set keeps its
    // stored value. The target's existence is not tested here, unlike in the POST.
    json::fromJson(body, rule);
    if (!store.updateFileSelectionRule(rule))
        throw DBErrorException(store);
    sendOk(response);
}

void FileSelectionRulesHandler::deleteFileSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileSelectionRuleStore store(&session);
    // Loading the rule first makes a delete of an unknown rule fail with InvalidEntityException.
    const data::FileSelectionRule rule = readPathRule(session, store);
    if (!store.deleteFileSelectionRule(rule))
        throw DBErrorException(store);
    sendOk(response);
}

// Called by the PUT and the DELETE, which then pass the result to the same store.
data::FileSelectionRule FileSelectionRulesHandler::readPathRule(Poco::Data::Session& session,
                                                                data::FileSelectionRuleStore& store) const {
    data::BackupPlanStore plans(&session);
    // The returned plan is not needed; the call is made for its exceptions when the plan is
    // missing or cannot be read.
    readLivePlan(plans, segments().at(2));
    const auto id = castNumber<Poco::Int32>(segments().at(4));
    data::FileSelectionRule rule;
    if (!store.getFileSelectionRule(segments().at(2), id, rule))
        throw DBErrorException(store);
    // A store call that succeeds can still leave the rule invalid, which means that no such rule
    // was found. For rule 7 the exception text is the plan's GUID followed by ":7".
    if (!rule.isValid())
        throw InvalidEntityException(segments().at(2) + ":" + segments().at(4));
    return rule;
}

} // namespace zarv::ui_api
