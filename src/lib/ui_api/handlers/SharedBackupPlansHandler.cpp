/*
 * Lets a user list and browse backup plans that belong to other users or machines of the same
 * pool. The lists of users and machines are relayed from sharing commands, while plans, files and
 * versions are read from the owner's own catalog. For file requests, openSharedPlan authenticates
 * the requester, resolves the owner, checks access and only then opens that catalog. A plan of
 * another user with a sharing password has to be unlocked first through the login request, which
 * records the grant in the session manager, where later requests find it.
 */
#include "ui_api/handlers/SharedBackupPlansHandler.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/Exceptions.h"
#include "datastore/FileInfoStore.h"
#include "datastore/LocalFileQueryStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "network/StatusCommands.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/documents/BackupPlanJson.h"
#include "ui_api/handlers/FileListReplies.h"
#include "ui_api/handlers/PlanLookup.h"
#include "ui_api/json/JsonReading.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* SharedBackupPlansHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new SharedBackupPlansHandler(segments);
}

// The handlers index the path by position, so a pattern and its handler must change together: user
// is segment 2, machine 3 and plan 4. The file's GUID is segment 6 after "fileinfo" but segment 5
// before "storedfileversions", although both paths have seven segments.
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

namespace {

using namespace network::backup::commands;

// The comparison takes as long for a wrong first character as for a wrong last one.
bool equalInConstantTime(const std::string& a, const std::string& b) {
    // Differing lengths mark the result unequal from the start. The loop pads the shorter text
    // with zeros, so without this flag "ab" would equal "ab" followed by a zero byte.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    // Runs to the end of the longer text and gathers differing bits with OR, without leaving
    // early. Once a bit is set, no later position can clear it.
    for (std::size_t i = 0; i < longer.size(); ++i)
        difference |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}

// Sends the command and passes its JSON answer on unchanged. A failed send becomes an exception
// carrying the command's own error text.
void relaySharingCommand(BaseSharingCommand& command, HTTPServerResponse& response) {
    if (!command.sendRequest())
        throw Poco::Exception(command.lastError);
    BaseRequestHandler::sendOkJson(response, command.response);
}

// A plan another user may see: live and shared with the pool. Anything else
// answers as an absent plan does.
data::BackupPlan readPlanSharedWith(Poco::Data::Session& session, const VRIdentifier& requester,
                                    const VRIdentifier& owner, const std::string& backupPlanGUID) {
    data::BackupPlanStore plans(&session);
    const data::BackupPlan plan = readLivePlan(plans, backupPlanGUID);
    // The sharing policy binds only other users; the owner's user passes from any machine. The
    // exception carries just the GUID, so the reply does not reveal that an unshared plan exists.
    if (requester.userID != owner.userID && plan.sharingPolicy != data::BackupPlan::kSharedWithPool)
        throw InvalidEntityException(backupPlanGUID);
    return plan;
}

} // namespace

VRIdentifier SharedBackupPlansHandler::ownerIdentity(const VRIdentifier& requester, const std::string& userText,
                                                     const std::string& machineText) {
    // Both texts come straight from the path. A text that yields a null ID is reported by itself,
    // before the registry is needed.
    const UserID user(userText);
    if (user.isNull())
        throw InvalidEntityException(userText);
    const MachineID machine(machineText);
    if (machine.isNull())
        throw InvalidEntityException(machineText);
    if (!data::VRIdentifierRegistry::instance())
        throw Poco::Exception("failed to retrieve ID manager");
    // The pool is taken from the requester and not from the path, so a request cannot name an
    // owner in another pool.
    const VRIdentifier owner = data::VRIdentifierRegistry::makeIdentifier(requester.vaultringID, user, machine);
    if (!owner.isValid())
        throw Poco::Exception("invalid identity");
    return owner;
}

// Another user's plan must be shared with the pool before its password or an unlock counts.
void SharedBackupPlansHandler::checkSharedPlanAccess(const VRIdentifier& requester, const VRIdentifier& owner,
                                                     const std::string& backupPlanGUID) {
    // No plan is read for the requester's own identity, nor below for the same user on another
    // machine. Returning from here therefore does not prove that the plan exists; callers that
    // need that look it up themselves.
    if (requester == owner)
        return;
    SessionManager& sessions = sessionManager();
    if (requester.userID == owner.userID)
        return;
    Poco::Data::Session session = getSession(owner);
    // The plan is read on every call, even when access was granted before. An unlock thus stops
    // working as soon as the plan is no longer shared with the pool.
    const data::BackupPlan plan = readPlanSharedWith(session, requester, owner, backupPlanGUID);
    if (sessions.hasPlanAccess(requester, backupPlanGUID))
        return;
    // Reached only without a grant: a plan with no password is open to the pool, any other needs
    // the login request first.
    if (!plan.sharingPassword.empty())
        throw AuthenticationRequiredException();
}

void SharedBackupPlansHandler::requirePlanEntry(Poco::Data::Session& session, const std::string& backupPlanGUID,
                                                const std::string& fileInfoGUID) {
    data::FileInfoStore files(&session);
    data::FileInfo file;
    // A false result with error code 0 means that no entry was found, not that the read failed.
    // The file then keeps its initial values and is turned away by the comparison below.
    if (!files.getFileInfo(fileInfoGUID, file) && files.getLastErrorCode() != 0)
        throw DBErrorException(files);
    // The second comparison stops a requester with access to one plan from reading entries of
    // another plan in the same catalog by giving their GUIDs.
    if (file.fileInfoGUID != fileInfoGUID || file.backupPlanGUID != backupPlanGUID)
        throw InvalidEntityException(fileInfoGUID);
}

Poco::Data::Session SharedBackupPlansHandler::openSharedPlan(HTTPServerRequest& request) {
    const VRIdentifier requester = authenticate(request);
    const VRIdentifier owner = ownerIdentity(requester, segments().at(2), segments().at(3));
    // Must come before the owner's session is returned, since the callers read from that session
    // without checking the requester again.
    checkSharedPlanAccess(requester, owner, segments().at(4));
    return getSession(owner);
}

void SharedBackupPlansHandler::getSharingUsers(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    GetSharingUsers command(requester.vaultringID, requester.userID);
    relaySharingCommand(command, response);
}

void SharedBackupPlansHandler::getSharingMachines(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    const UserID user(segments().at(2));
    if (user.isNull())
        throw Poco::Exception("invalid user ID");
    // Another user's machines are asked for with the sharing command, the requester's own with the
    // plain machine command.
    if (user != requester.userID) {
        GetUserSharingMachines command(requester.vaultringID, user);
        relaySharingCommand(command, response);
    } else {
        GetUserMachines command(requester.vaultringID, user);
        relaySharingCommand(command, response);
    }
}

void SharedBackupPlansHandler::getSharedBackupPlans(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    const VRIdentifier owner = ownerIdentity(requester, segments().at(2), segments().at(3));
    Poco::Data::Session session = getSession(owner);
    data::BackupPlanStore store(&session);
    std::vector<data::SharedBackupPlan> plans;
    // Only the user is compared, so a requester looking at another machine of their own gets
    // getBackupPlanNames instead of the list of shared plans.
    const bool read = requester.userID != owner.userID ? store.getSharedBackupPlans(plans) : store.getBackupPlanNames(plans);
    if (!read)
        throw DBErrorException(store);
    Json::Value reply(Json::arrayValue);
    json::sharedBackupPlanListToJson(plans, reply);
    sendOkJson(response, reply);
}

// A password that is a number, an array or an object is refused: "invalid password".
void SharedBackupPlansHandler::postSharedBackupPlanLogin(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    const VRIdentifier owner = ownerIdentity(requester, segments().at(2), segments().at(3));
    Poco::Data::Session session = getSession(owner);
    // The sharing policy is checked before the body is read, so a password for an unshared plan of
    // another user is never compared.
    const data::BackupPlan plan = readPlanSharedWith(session, requester, owner, segments().at(4));
    Json::Value body;
    readJsonBody(request, body);
    // Presence has to be tested before the subscript below. On a non-const Json::Value, the
    // subscript adds a missing member as null, and null passes the type test, so an absent
    // password would no longer be noticed.
    json::requirePresent(body, "password");
    const Json::Value& password = body["password"];
    if (!password.isNull() && !password.isBool() && !password.isString())
        throw json::JsonConversionException("invalid password");
    if (!equalInConstantTime(json::readText(body, "password"), plan.sharingPassword))
        throw AuthenticationRequiredException();
    // The grant is recorded for the requester under the GUID text of the path, the same text
    // checkSharedPlanAccess later looks up. Changing the key in one place only would make unlocked
    // plans ask for the password again.
    sessionManager().grantPlanAccess(requester, segments().at(4), true);
    sendOk(response);
}

// The query is checked before anything else.
void SharedBackupPlansHandler::getSharedFiles(HTTPServerRequest& request, HTTPServerResponse& response) {
    const auto query = checkedFileQuery(request);
    Poco::Data::Session session = openSharedPlan(request);
    sendFilePage(session, query, segments().at(4), response);
}

void SharedBackupPlansHandler::getSharedFileInfos(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = openSharedPlan(request);
    data::BackupPlanStore plans(&session);
    // The access check reads no plan when the requester is the owner's user, so the lookup here
    // covers that case too.
    const data::BackupPlan plan = readLivePlan(plans, segments().at(4));
    data::LocalFileQueryStore store(&session);
    data::LocalFileQueryStore::LocalFileList files;
    if (!store.getPlanRootEntries(plan.backupPlanGUID, files))
        throw DBErrorException(store);
    sendFiles(files, response);
}

void SharedBackupPlansHandler::getSharedFileInfo(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = openSharedPlan(request);
    data::BackupPlanStore plans(&session);
    const data::BackupPlan plan = readLivePlan(plans, segments().at(4));
    // Access to the plan says nothing about the entry in segment 6, and the query for children
    // below takes only the entry's GUID. This check ties the two together.
    requirePlanEntry(session, plan.backupPlanGUID, segments().at(6));
    data::LocalFileQueryStore store(&session);
    data::LocalFileQueryStore::LocalFileList files;
    if (!store.getChildrenWithMinVersions(segments().at(6), files))
        throw DBErrorException(store);
    sendFiles(files, response);
}

void SharedBackupPlansHandler::getSharedStoredFileVersions(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = openSharedPlan(request);
    // The versions are fetched by file GUID alone, so the file's membership in the plan must be
    // settled first.
    requirePlanEntry(session, segments().at(4), segments().at(5));
    sendStoredVersions(session, segments().at(5), response);
}

} // namespace zarv::ui_api
