/*
 * Serves the vaultring requests: listing, creating, joining, enabling and leaving pools, and the
 * logins, accounts, e-mail checks and password resets of their users. Some requests go to the
 * storage service through passThru, others are answered by a UserManager for the pool in the path.
 * Login, account creation and password reset end in a VRIdentifier, which openSession turns into a
 * token in the reply header. Routes that change an existing pool or verify an address take that
 * token back and require that the path names its pool. Where both sides must change, the service
 * goes first and local data follows on success.
 */
#include "ui_api/handlers/VaultRing.h"

#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/Exceptions.h"
#include "datastore/VRIdentifierRegistry.h"
#include "datastore/VaultRingStore.h"
#include "network/VaultringCommands.h"
#include "ui_api/dispatch/QueryString.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/json/AccountJson.h"
#include "ui_api/json/AccountRequests.h"
#include "ui_api/json/JsonConversionException.h"
#include "ui_api/json/JsonReading.h"
#include "usermgmt/UserManager.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace zarv::ui_api {

namespace {

const char* const kAuthHeader = "X-VR-Auth";
// The user's address is appended to form the alert's key, so an alert can be cleared without its
// id and a changed address gets an alert of its own.
const std::string kRegistrationKeyPrefix = "email-needs-registration-";

// A body member every login route needs: "missing <key>" when absent.
std::string requiredText(const Json::Value& body, const char* key) {
    json::requirePresent(body, key);
    return json::readText(body, key);
}

// What `createUser` refuses in the account record alone (its profile
// encryption takes no empty password, its recovery data no empty answer),
// checked before the service is asked for a pool: 400 with the check's text.
void checkNewAccountRecord(const Json::Value& body) {
    json::requirePresent(body, "useraccount");
    // Parsed for the checks alone and then dropped; postVaultring creates the user from the
    // account in the service's reply.
    UserAccount account;
    json::fromJson(body["useraccount"], account);
    // fromJson demands that the password is present and a string, which "" satisfies, so emptiness
    // needs this test.
    if (account.password.empty())
        throw json::JsonConversionException("invalid password");
    // An empty result means the answers are acceptable; otherwise it is the text for the client.
    const std::string invalidAnswers = checkRecoveryAnswers(account.recoveryAnswers());
    if (!invalidAnswers.empty())
        throw json::JsonConversionException(invalidAnswers);
}

// The local half of enable and disable, after the service answered 200.
void setPoolEnabledLocally(const VaultRingID& pool, bool enabled) {
    const std::string verb = enabled ? "enable" : "disable";
    Poco::Data::Session session = data::getBackupRegistrySession();
    // The service has already made its change here, so the exception speaks of the local half
    // alone.
    if (!session.isConnected())
        throw Poco::Exception("Unable to open session to locally " + verb + " vaultring");
    data::backup::VaultRingStore store(&session);
    if (!(enabled ? store.enableVaultring(pool) : store.disableVaultring(pool)))
        throw Poco::Exception(std::string("Storage error while locally ") + (enabled ? "enabling" : "disabling") +
                              " vaultring");
}

} // namespace

Poco::Net::HTTPRequestHandler* VaultRing::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new VaultRing(segments);
}

// Routes are open where the caller cannot hold a token yet, as for login or a forgotten password,
// and need a session where they act on the pool or user of an existing login. The open handlers do
// their own checking of pool and credentials.
void VaultRing::buildRoutes(RouteTable<VaultRing>& routes) {
    routes.add(UriElements("GET", "vrapi", "vaultrings"), &VaultRing::getVaultrings, RouteAccess::open);
    routes.add(UriElements("GET", "vrapi", "vaultrings", "GUID", "resetquestions"), &VaultRing::getResetQuestions, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings"), &VaultRing::postVaultring, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "join"), &VaultRing::postJoin, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "login"), &VaultRing::postLogin, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "user"), &VaultRing::postUser, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "registeremail"), &VaultRing::postRegisterEmail, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "verifyemail"), &VaultRing::postVerifyEmail, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "enable"), &VaultRing::postEnable, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "disable"), &VaultRing::postDisable, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "unjoin"), &VaultRing::postUnjoin, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "resetUserPassword"), &VaultRing::postResetUserPassword, RouteAccess::open);
    // "logout" stands where other routes have the pool's GUID, so this path names no pool. The
    // route is open because postLogout reads the tokens itself.
    routes.add(UriElements("POST", "vrapi", "vaultrings", "logout"), &VaultRing::postLogout, RouteAccess::open);
}

std::optional<HandlerMethod> VaultRing::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

VaultRingID VaultRing::pathPool() const {
    return VaultRingID(segments().at(2));
}

VRIdentifier VaultRing::identityOfPathPool(HTTPServerRequest& request) const {
    const VRIdentifier identity = authenticate(request);
    const VaultRingID pool = pathPool();
    // The null test is separate because a null path id would compare equal to an identity whose
    // pool is null too.
    if (pool.isNull() || pool != identity.vaultringID)
        throw InvalidEntityException(segments().at(2));
    return identity;
}

void VaultRing::setAuthHeader(HTTPServerResponse& response, const std::string& token) {
    response.set(kAuthHeader, token);
}

// Call this before sendOk or sendOkJson: the token travels in a header, and headers set after the
// reply has gone out do not reach the client.
void VaultRing::openSession(HTTPServerResponse& response, const VRIdentifier& identity) {
    const std::string token = sessionManager().addSession(identity);
    // Checked before the header is set, so a failed session never reaches the client as an empty
    // token.
    if (token.empty())
        throw Poco::Exception("no session token: the random source failed");
    setAuthHeader(response, token);
}

void VaultRing::updateEmailRegistrationAlert(bool clear, const VRIdentifier& identity) {
    Poco::Data::Session session = data::getBackupSession(identity);
    // Returns quietly instead of throwing, so a login or account creation goes on to its session
    // even if the alert cannot be kept up to date.
    if (!session.isConnected())
        return;
    std::string address;
    // The address is looked up at the time of the call, so callers that change it must have stored
    // the change already.
    if (!UserManager(identity.vaultringID).getEmailAddress(identity.userID, address))
        return;
    const std::string key = kRegistrationKeyPrefix + address;
    data::BackupAlertStore alerts(&session);
    // Removal works by key and so reaches every alert for this address. When adding, the address
    // is passed as an argument to the %s text, so a percent sign in it is not taken as a format.
    if (clear)
        alerts.deleteAlertsWithKey(key);
    else
        alerts.addAlert("email-registration", "Email registration", key, data::kEmailVerificationAlert,
                        "Check email for %s to verify the email address", address.c_str());
}

void VaultRing::getVaultrings(HTTPServerRequest& request, HTTPServerResponse& response) {
    passThru(request, response);
}

// Forwards only: no account and no session come from this step. The user gets those through the
// pool's user or login route.
void VaultRing::postJoin(HTTPServerRequest& request, HTTPServerResponse& response) {
    passThru(request, response);
}

void VaultRing::getResetQuestions(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VaultRingID pool = pathPool();
    if (pool.isNull())
        throw InvalidEntityException(segments().at(2));
    QueryMap query;
    parseQueryString(Poco::URI(request.getURI()), query);
    // The parameter "userid" carries the user's address, not the internal user id; without it
    // there is nobody to look up and the request is refused.
    const auto address = query.find("userid");
    if (address == query.end())
        throw InvalidEntityException("");
    std::vector<std::int32_t> indexes;
    // The error reply is already sent in this branch, so it must return before a second one is
    // written.
    if (!UserManager(pool).getRecoveryIndexes(address->second, indexes)) {
        sendInternalError(response);
        return;
    }
    Json::Value reply(Json::objectValue);
    // Set before the loop so that a user without indexes gets "[]". With indexes 2 and 5 the reply
    // is {"recoveryIndexes": [2, 5]}.
    reply["recoveryIndexes"] = Json::Value(Json::arrayValue);
    for (const std::int32_t index : indexes)
        reply["recoveryIndexes"].append(index);
    sendOkJson(response, reply);
}

// The pool the service made stays even when a later step fails: its user
// finishes it from the pool list (POST .../user with the same account).
void VaultRing::postVaultring(HTTPServerRequest& request, HTTPServerResponse& response) {
    Json::Value body;
    readJsonBody(request, body);
    checkNewAccountRecord(body);
    network::backup::commands::PostVaultring command(body);
    if (!command.sendRequest())
        throw Poco::Exception(command.lastError);
    // The service's reply is parsed, not the request, since it names the new pool's ID. It has to
    // hold both "vaultring" and "useraccount", or fromJson throws.
    VaultringCreationRequest created;
    json::fromJson(command.response(), created);
    UserManager users(created.credentials.ID);
    const VRIdentifier identity = users.createUser(created.credentials.password, created.account);
    if (!identity.isValid()) {
        // The pool exists at the service by now, so its id is logged along with the reason its
        // first user is missing.
        logTrace("pool " + created.credentials.ID.toString() + " created at the storage service, its first user not: " +
                 users.lastError());
        throw Poco::Exception(users.lastError());
    }
    sessionManager();
    // A new user's address is not verified yet, hence false: the alert is added.
    updateEmailRegistrationAlert(false, identity);
    openSession(response, identity);
    sendOkJson(response, command.response());
}

void VaultRing::postLogin(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VaultRingID pool = pathPool();
    if (pool.isNull())
        throw Poco::Exception("invalid VaultringID");
    Json::Value body;
    readJsonBody(request, body);
    const std::string name = requiredText(body, "name");
    const std::string password = requiredText(body, "password");

    UserManager users(pool);
    std::string displayName;
    bool emailVerified = false;
    const VRIdentifier identity = users.login(name, password, displayName, emailVerified);
    if (!identity.isValid()) {
        // Separates wrong credentials, answered with a demand to authenticate, from other
        // failures, which carry the manager's error text.
        if (users.authenticationFailed())
            throw AuthenticationRequiredException();
        throw Poco::Exception(users.lastError());
    }
    sessionManager();
    // Each successful login brings the alert in line with the account: a verified address clears
    // it, an unverified one adds it under the address's key.
    updateEmailRegistrationAlert(emailVerified, identity);
    openSession(response, identity);
    Json::Value reply(Json::objectValue);
    reply["displayName"] = displayName;
    reply["emailVerified"] = emailVerified;
    sendOkJson(response, reply);
}

// Adds a user to a pool that already exists: the id comes from the path and the pool's own
// password from the body, next to the new account record. It ends as postVaultring does, with
// alert and session, but the reply has no document.
void VaultRing::postUser(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VaultRingID pool = pathPool();
    if (pool.isNull())
        throw Poco::Exception("invalid VaultringID");
    Json::Value body;
    readJsonBody(request, body);
    const std::string vaultringPassword = requiredText(body, "vaultringpassword");
    json::requirePresent(body, "useraccount");
    UserAccount account;
    json::fromJson(body["useraccount"], account);

    UserManager users(pool);
    const VRIdentifier identity = users.createUser(vaultringPassword, account);
    if (!identity.isValid())
        throw Poco::Exception(users.lastError());
    sessionManager();
    updateEmailRegistrationAlert(false, identity);
    openSession(response, identity);
    sendOk(response);
}

// Leaves the alert as it is; postVerifyEmail clears it once the token has been accepted.
void VaultRing::postRegisterEmail(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = identityOfPathPool(request);
    Json::Value body;
    readJsonBody(request, body);
    if (UserManager(identity.vaultringID).registerEmail(identity.userID))
        sendOk(response);
    else
        sendInternalError(response);
}

void VaultRing::postVerifyEmail(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = identityOfPathPool(request);
    Json::Value body;
    readJsonBody(request, body);
    // An absent token becomes the empty text, so verifyEmail decides on it and the client gets the
    // same error reply as for a refused one.
    const std::string token = json::hasMember(body, "token") ? json::readText(body, "token") : std::string();
    if (!UserManager(identity.vaultringID).verifyEmail(identity.userID, token)) {
        sendInternalError(response);
        return;
    }
    // Cleared only after verification succeeded; clearing earlier would remove the reminder for an
    // address still unverified.
    updateEmailRegistrationAlert(true, identity);
    sendOk(response);
}

void VaultRing::postEnable(HTTPServerRequest& request, HTTPServerResponse& response) {
    // Comes before passThru, so a request whose token belongs to another pool is never forwarded.
    const VRIdentifier identity = identityOfPathPool(request);
    passThru(request, response);
    // passThru leaves the service's status in the response. Anything but 200 skips the local
    // change, so a refusal does not alter the registry.
    if (response.getStatus() == HTTPServerResponse::HTTP_OK)
        setPoolEnabledLocally(identity.vaultringID, true);
}

void VaultRing::postDisable(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = identityOfPathPool(request);
    passThru(request, response);
    // Same order as postEnable: the local registry follows only when the service has disabled the
    // pool.
    if (response.getStatus() == HTTPServerResponse::HTTP_OK)
        setPoolEnabledLocally(identity.vaultringID, false);
}

void VaultRing::postUnjoin(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = identityOfPathPool(request);
    passThru(request, response);
    // The && keeps the order: the pool is removed from the local registry only after a 200, and a
    // failed removal is then reported by the exception.
    if (response.getStatus() == HTTPServerResponse::HTTP_OK &&
        !data::VRIdentifierRegistry::instance()->removeVaultring(identity.vaultringID))
        throw Poco::Exception("error while deleting vaultring");
}

void VaultRing::postResetUserPassword(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VaultRingID pool = pathPool();
    if (pool.isNull())
        throw InvalidEntityException(segments().at(2));
    Json::Value body;
    readJsonBody(request, body);
    PasswordResetRequest reset;
    json::fromJson(body, reset);
    std::string displayName;
    // A successful reset also logs the user in, so no separate login is needed. Unlike postLogin,
    // it answers every invalid identity with the same demand to authenticate, without the
    // manager's error text.
    const VRIdentifier identity =
        UserManager(pool).resetUserPassword(reset.name, reset.recoveryAnswers, reset.password, displayName);
    if (!identity.isValid())
        throw AuthenticationRequiredException();
    openSession(response, identity);
    Json::Value reply(Json::objectValue);
    reply["displayName"] = displayName;
    sendOkJson(response, reply);
}

void VaultRing::postLogout(HTTPServerRequest& request, HTTPServerResponse& response) {
    std::vector<std::string> tokens;
    // A request may carry several tokens; all those found are ended together, and one with none is
    // refused.
    getAuthTokens(request, tokens);
    if (tokens.empty())
        throw AuthenticationRequiredException();
    sessionManager().removeSessions(tokens);
    sendOk(response);
}

} // namespace zarv::ui_api
