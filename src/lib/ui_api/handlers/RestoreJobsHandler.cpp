/*
 * Starts and cancels restore jobs in the recovery subsystem. The methods that start a job
 * authenticate the requester, read the body and check the restore places before the subsystem is
 * called, then answer with the job's id. Restoring from another owner's shared plan adds checks on
 * the destination, the plan and each listed file. startRestoreJob serves both the own and the
 * shared case, told apart by its source identity.
 */
#include "ui_api/handlers/RestoreJobsHandler.h"

#include "datastore/Exceptions.h"
#include "fileprocessor/RecoverySubsystem.h"
#include "ui_api/documents/RestoreRequestJson.h"
#include "ui_api/handlers/RequiredSubsystem.h"
#include "ui_api/handlers/SharedBackupPlansHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* RestoreJobsHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new RestoreJobsHandler(segments);
}

void RestoreJobsHandler::buildRoutes(RouteTable<RestoreJobsHandler>& routes) {
    routes.add(UriElements("POST", "vrapi", "restorejobs"), &RestoreJobsHandler::postRestoreJob, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "restorejobs", "pointintime"), &RestoreJobsHandler::postPointInTimeRestoreJob, RouteAccess::session);
    // Segments 2 and 3 identify the owner and segment 4 is the shared plan's GUID;
    // postSharedRestoreJob reads them by these indexes.
    routes.add(UriElements("POST", "vrapi", "restorejobs", "", "GUID", "GUID"), &RestoreJobsHandler::postSharedRestoreJob, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "restorejobs", "GUID", "cancel"), &RestoreJobsHandler::postCancelRestoreJob, RouteAccess::session);
}

std::optional<HandlerMethod> RestoreJobsHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

namespace {

// Looked up anew on each call; without the subsystem it throws "recovery subsystem missing".
RecoverySubsystem& recovery() {
    return requiredSubsystem<RecoverySubsystem>("recovery");
}

// Restore places come from outside: an absolute folder without ".." (or
// empty, the backed-up place) and plain new names; the offending text otherwise.
void requireSafeDestination(const std::string& destinationDirectory) {
    if (!destinationDirectory.empty() && !isCleanAbsolutePath(destinationDirectory))
        throw InvalidEntityException(destinationDirectory);
}

void requireSafePaths(const RestoreRequest& restore) {
    requireSafeDestination(restore.destinationDirectory);
    // An empty new name passes. The first name that is not plain ends the request, and its text
    // goes into the exception.
    for (const RestoreFileItem& item : restore.fileList)
        if (!item.newFileName.empty() && !isPlainFileName(item.newFileName))
            throw InvalidEntityException(item.newFileName);
}

// Serves both kinds of restore request: the caller names the type, and the matching json::fromJson
// overload fills it.
template <class Request>
Request readRestoreBody(HTTPServerRequest& request) {
    Json::Value body;
    BaseRequestHandler::readJsonBody(request, body);
    Request restore;
    json::fromJson(body, restore);
    return restore;
}

void sendJobID(HTTPServerResponse& response, const std::string& jobID) {
    Json::Value reply;
    reply["jobID"] = jobID;
    BaseRequestHandler::sendOkJson(response, reply);
}

} // namespace

// The source is whose backup is read, the requester is who asked. They are the same for an own
// restore and differ for a shared one, where the caller must have checked access first.
void RestoreJobsHandler::startRestoreJob(const VRIdentifier& requester, const VRIdentifier& source,
                                         const RestoreRequest& restore, HTTPServerResponse& response) {
    std::string jobID;
    // The subsystem fills jobID; a false result means that there is no job to report, so no id is
    // sent.
    if (!recovery().startRecovery(requester, source, restore, jobID))
        throw Poco::Exception("Restore job cannot be completed");
    sendJobID(response, jobID);
}

void RestoreJobsHandler::postRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    const auto restore = readRestoreBody<RestoreRequest>(request);
    requireSafePaths(restore);
    // The requester stands in both places, because the files come from their own backup.
    startRestoreJob(requester, requester, restore, response);
}

void RestoreJobsHandler::postPointInTimeRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    const auto restore = readRestoreBody<PointInTimeRestoreRequest>(request);
    // Only the destination is checked, since this request goes to the subsystem without the
    // per-file names of a RestoreRequest being read here.
    requireSafeDestination(restore.destinationDirectory);
    std::string jobID;
    if (!recovery().startPointInTimeRecovery(requester, restore, jobID))
        throw Poco::Exception("PointInTime Restore job cannot be completed");
    sendJobID(response, jobID);
}

// The owner's plan must be open to the requester, and every item an entry of that plan.
void RestoreJobsHandler::postSharedRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier requester = authenticate(request);
    // The owner is worked out from the path and the requester before the body is read; the later
    // checks and the session depend on it.
    const VRIdentifier owner = SharedBackupPlansHandler::ownerIdentity(requester, segments().at(2), segments().at(3));
    const auto restore = readRestoreBody<RestoreRequest>(request);
    requireSafePaths(restore);
    // The exception carries the name of the field, not the folder that was asked for.
    if (!mayRestoreWithDestination(requester, owner, restore.destinationDirectory))
        throw InvalidEntityException("destinationDirectory");
    const std::string& backupPlanGUID = segments().at(4);
    // Access to the plan is settled before the owner's session is opened.
    SharedBackupPlansHandler::checkSharedPlanAccess(requester, owner, backupPlanGUID);
    // The session is the owner's, not the requester's, because the plan and its file entries
    // belong to the owner.
    Poco::Data::Session session = getSession(owner);
    // All items are checked before the job starts, so one that is not in the plan stops the whole
    // request and not just its own file.
    for (const RestoreFileItem& item : restore.fileList)
        SharedBackupPlansHandler::requirePlanEntry(session, backupPlanGUID, item.fileInfoGUID);
    startRestoreJob(requester, owner, restore, response);
}

// Only the requester's own job is cancelled; any other id answers 200 too.
void RestoreJobsHandler::postCancelRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    // The requester's identity goes along with the job id from segment 2, which lets the subsystem
    // match the job to its owner. No result is read here, so the reply does not tell whether a job
    // was cancelled.
    recovery().cancelRecovery(authenticate(request), segments().at(2));
    sendOk(response);
}

} // namespace zarv::ui_api
