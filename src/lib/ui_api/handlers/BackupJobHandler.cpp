/*
 * Starts and cancels backup jobs over HTTP by passing requests on to the file processor subsystem.
 * The route table ties method and path to a member function; the starting handlers authenticate,
 * read plans from the caller's database session and then call startJob. Cancelling needs only the
 * identity and the GUID. A success reply to a start means the request was handed over, not that a
 * job has run.
 */
#include "ui_api/handlers/BackupJobHandler.h"

#include "datastore/Exceptions.h"
#include "fileprocessor/FileProcessorSubsystem.h"
#include "ui_api/handlers/PlanLookup.h"
#include "ui_api/handlers/RequiredSubsystem.h"

namespace zarv::ui_api {

// No reference to the new handler is kept here, so ownership passes to the caller.
Poco::Net::HTTPRequestHandler* BackupJobHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new BackupJobHandler(segments);
}

// In the paths with "GUID" that segment has index 2, after "vrapi" and "backupplans", which is
// where the handlers read it. Moving it means changing each segments().at(2).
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

namespace {

FileProcessorSubsystem& fileProcessor() {
    return requiredSubsystem<FileProcessorSubsystem>("file processor");
}

} // namespace

// Answers with a fixed text and reads nothing from the request, as does getBackupJob.
void BackupJobHandler::getBackupJobs(HTTPServerRequest&, HTTPServerResponse& response) {
    sendPlainText(response, "not implemented yet.");
}

// Each plan's start is queued, refused or skipped on its own; no answer is looked at.
void BackupJobHandler::postBackupJobs(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore plans(&session);
    std::vector<data::BackupPlan> list;
    if (!plans.getBackupPlans(list))
        throw DBErrorException(plans);
    auto& processor = fileProcessor();
    for (const data::BackupPlan& plan : list)
        processor.startJob(identity, plan.backupPlanGUID);
    sendOk(response);
}

void BackupJobHandler::getBackupJob(HTTPServerRequest&, HTTPServerResponse& response) {
    sendPlainText(response, "not implemented yet.");
}

void BackupJobHandler::postBackupJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore plans(&session);
    // The plan is looked up before the job is started, and the GUID handed on is the one in the
    // plan found.
    const data::BackupPlan plan = readLivePlan(plans, segments().at(2));
    fileProcessor().startJob(identity, plan.backupPlanGUID);
    sendOk(response);
}

// Opens no database session and looks up no plan: the file processor alone decides, and a false
// answer from cancelJob is reported as an invalid entity with the GUID from the URI.
void BackupJobHandler::deleteBackupJob(HTTPServerRequest& request, HTTPServerResponse& response) {
    const VRIdentifier identity = authenticate(request);
    if (!fileProcessor().cancelJob(identity, segments().at(2)))
        throw InvalidEntityException(segments().at(2));
    sendOk(response);
}

} // namespace zarv::ui_api
