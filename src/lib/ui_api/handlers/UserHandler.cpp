/*
 * Reads and updates the account of the logged-in user. The path carries no user id: authenticate
 * yields the identity behind the request's token, and its pool and user ids choose the UserManager
 * and the account. Failures are thrown with the manager's last error text.
 */
#include "ui_api/handlers/UserHandler.h"

#include "ui_api/handlers/VaultRing.h"
#include "ui_api/json/AccountJson.h"
#include "ui_api/json/JsonReading.h"
#include "usermgmt/UserManager.h"

#include <Poco/Exception.h>

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* UserHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new UserHandler(segments);
}

void UserHandler::buildRoutes(RouteTable<UserHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "user"), &UserHandler::getUser, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "user"), &UserHandler::putUser, RouteAccess::session);
}

std::optional<HandlerMethod> UserHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void UserHandler::getUser(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = authenticate(request);
    UserManager users(identity.vaultringID);
    UserAccount account;
    if (!users.getUserAccount(identity.userID, account))
        throw Poco::Exception(users.lastError());
    Json::Value reply;
    json::toJson(account, reply);
    // The account writer puts out no id, so it is added here from the token's identity.
    reply["userId"] = identity.userID.toString();
    sendOkJson(response, reply);
}

void UserHandler::putUser(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = authenticate(request);
    Json::Value body;
    readJsonBody(request, body);
    UserManager users(identity.vaultringID);
    // Must come before the alert update, which looks the address up through a UserManager again
    // instead of taking it from the body. The body is handed over whole, and updateUserAccount
    // picks out what it changes.
    if (!users.updateUserAccount(identity.userID, body))
        throw Poco::Exception(users.lastError());
    // A new address waits for verification; the alert of the old one stays.
    if (json::hasMember(body["useraccount"], "name"))
        VaultRing::updateEmailRegistrationAlert(false, identity);
    sendOk(response);
}

} // namespace zarv::ui_api
