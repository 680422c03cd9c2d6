/*
 * Serves backup plans over HTTP: listing, creating, reading, changing, deleting and committing
 * them, and gathering favourites across several identities. Most handlers open the session of the
 * requesting identity, work through a BackupPlanStore on it and turn a false result into a
 * DBErrorException. Creating and deleting notify the other parts of the program at once, after the
 * store has succeeded; an edit is only stored, and the commit request announces it. The favourites
 * handler differs in that it opens one session per presented identity.
 */
#include "ui_api/handlers/BackupPlanHandler.h"

#include "datastore/Exceptions.h"
#include "datastore/VRIdentifierRegistry.h"
#include "network/VaultringCommands.h"
#include "ui_api/documents/BackupPlanJson.h"
#include "ui_api/handlers/PlanLookup.h"
#include "usermgmt/UserManager.h"

#include <Poco/Exception.h>

#include <map>

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* BackupPlanHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new BackupPlanHandler(segments);
}

// The "GUID" segment has index 2, where the handlers read it with segments().at(2).
void BackupPlanHandler::buildRoutes(RouteTable<BackupPlanHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans"), &BackupPlanHandler::getBackupPlans, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans"), &BackupPlanHandler::postBackupPlan, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::getBackupPlan, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::putBackupPlan, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "backupplans", "GUID"), &BackupPlanHandler::deleteBackupPlan, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "backupplans", "GUID", "commit"), &BackupPlanHandler::postBackupPlanCommit, RouteAccess::session);
    // Open in the table, but getFavorites authenticates by itself: it accepts several identities
    // in one request and refuses a request that presents none.
    routes.add(UriElements("GET", "vrapi", "favorites"), &BackupPlanHandler::getFavorites, RouteAccess::open);
}

std::optional<HandlerMethod> BackupPlanHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void BackupPlanHandler::getBackupPlans(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupPlanStore store(&session);
    std::vector<data::BackupPlan> plans;
    if (!store.getBackupPlans(plans))
        throw DBErrorException(store);
    Json::Value reply;
    json::backupPlanListToJson(plans, reply);
    sendOkJson(response, reply);
}

void BackupPlanHandler::postBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore store(&session);
    Json::Value body;
    readJsonBody(request, body);
    data::BackupPlan plan;
    // Runs before the store is touched, so a refused body adds no plan and sends no notification.
    json::backupPlanFromJson(body, plan);
    if (!store.addBackupPlan(plan))
        throw DBErrorException(store);
    // Built after addBackupPlan, so the reply shows the plan as it stands once the store is done
    // with it.
    Json::Value reply;
    json::backupPlanToJson(plan, reply);
    // Sent only once the plan is stored; announcing it earlier could point listeners at a plan
    // whose insertion then fails.
    planNotifications().backupPlanCreated(identity, plan.backupPlanGUID);
    sendOkJson(response, reply);
}

void BackupPlanHandler::getBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupPlanStore store(&session);
    Json::Value reply;
    json::backupPlanToJson(readLivePlan(store, segments().at(2)), reply);
    sendOkJson(response, reply);
}

// Reaches the other subsystems only with the next commit.
void BackupPlanHandler::putBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupPlanStore store(&session);
    // Called for its check alone, before the body is read; the plan it returns is dropped.
    readLivePlan(store, segments().at(2));
    Json::Value body;
    readJsonBody(request, body);
    // Starts from an empty plan and not from the stored one, so a PUT replaces the plan: the body
    // must bring all required keys, not just the changed ones.
    data::BackupPlan plan;
    json::backupPlanFromJson(body, plan);
    // The URI wins over the body: a PUT to plan A whose body says "guid" B updates A. It has to
    // follow backupPlanFromJson, which would otherwise overwrite it.
    plan.backupPlanGUID = segments().at(2);
    if (!store.updateBackupPlan(plan))
        throw DBErrorException(store);
    sendOk(response);
}

void BackupPlanHandler::deleteBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore store(&session);
    // The plan is read first because deleteBackupPlan takes the whole record and the notification
    // needs its GUID after the row is gone.
    const data::BackupPlan plan = readLivePlan(store, segments().at(2));
    if (!store.deleteBackupPlan(plan))
        throw DBErrorException(store);
    planNotifications().backupPlanDeleted(identity, plan.backupPlanGUID);
    sendOk(response);
}

// Committing a deleted plan is accepted and does nothing.
void BackupPlanHandler::postBackupPlanCommit(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore store(&session);
    const std::string& guid = segments().at(2);
    data::BackupPlan plan;
    // A false result means the query failed; a plan that was not found shows only as an invalid
    // plan. The two are told apart so that a database error is not reported as an unknown GUID.
    if (!store.getBackupPlan(guid, plan))
        throw DBErrorException(store);
    if (plan.isValid()) {
        planNotifications().backupPlanModified(identity, plan);
        sendOk(response);
        return;
    }
    // Tried only after the live lookup found nothing. A GUID unknown to both lookups is refused,
    // while a deleted one gets a plain success without a notification.
    if (!store.getDeletedBackupPlan(guid, plan))
        throw DBErrorException(store);
    if (!plan.isValid())
        throw InvalidEntityException(guid);
    sendOk(response);
}

// Only the identities whose tokens the request presents: another user's
// names and plans are not open to every local process.
void BackupPlanHandler::getFavorites(HTTPServerRequest& request, HTTPServerResponse& response) {
    std::vector<VRIdentifier> presented;
    authenticateAll(request, presented);
    if (presented.empty())
        throw AuthenticationRequiredException();
    // The registry's identities are filtered against the presented ones in the loop below, so an
    // identity must be in both lists to contribute favourites.
    std::list<VRIdentifier> identities;
    if (!data::VRIdentifierRegistry::instance()->getIdentifiers(identities))
        throw Poco::Exception("failed to get list of vaultring IDs for user");
    // Asked once before the loop, as the pool names serve all identities.
    network::backup::commands::GetVaultrings pools;
    if (!pools.sendRequest())
        throw Poco::Exception(pools.lastError);

    // Caches names by user: one user in three vaultrings causes a single lookup, made through the
    // first of them.
    std::map<UserID, std::string> displayNames;
    std::list<FavoriteBackupPlan> favorites;
    for (const VRIdentifier& identity : identities) {
        if (std::find(presented.begin(), presented.end(), identity) == presented.end())
            continue;
        auto name = displayNames.find(identity.userID);
        if (name == displayNames.end()) {
            UserManager users(identity.vaultringID);
            std::string displayName;
            if (!users.getDisplayName(identity.userID, displayName))
                throw Poco::Exception(users.lastError());
            name = displayNames.emplace(identity.userID, displayName).first;
        }
        // Stays empty when no pool has this ID; the favourites are then still listed, just without
        // a vaultring name.
        std::string poolName;
        for (const VaultringNameAndID& pool : pools.vaultrings) {
            if (pool.ID == identity.vaultringID) {
                poolName = pool.name;
                break;
            }
        }
        // Each identity's plans are read through its own session. A failure for one identity
        // throws and ends the whole request, so no partial list is sent.
        Poco::Data::Session session = getSession(identity);
        data::BackupPlanStore store(&session);
        std::vector<data::BackupPlan> plans;
        if (!store.getFavoriteBackupPlans(plans))
            throw DBErrorException(store);
        // The initialiser follows the field order of FavoriteBackupPlan. Four of the six fields
        // are strings, so swapping two of them would still compile and mix up names and GUIDs.
        for (const data::BackupPlan& plan : plans)
            favorites.push_back(FavoriteBackupPlan{identity.vaultringID, poolName, identity.userID, name->second,
                                                   plan.backupPlanGUID, plan.name});
    }
    Json::Value reply;
    json::toJson(favorites, reply);
    sendOkJson(response, reply);
}

} // namespace zarv::ui_api
