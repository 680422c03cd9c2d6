/*
 * Reads and replaces the schedule of one backup plan. Both operations take the plan's GUID from
 * the path, look the plan up with readLivePlan and then use the GUID of the record found for the
 * schedule store. A write also announces the changed plan, but only after the store has accepted
 * the entries.
 */
#include "ui_api/handlers/SchedulesHandler.h"

#include "datastore/Exceptions.h"
#include "datastore/ScheduleEntryStore.h"
#include "ui_api/documents/ScheduleJson.h"
#include "ui_api/handlers/PlanLookup.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* SchedulesHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new SchedulesHandler(segments);
}

void SchedulesHandler::buildRoutes(RouteTable<SchedulesHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "backupplans", "GUID", "schedule"), &SchedulesHandler::getSchedule, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "backupplans", "GUID", "schedule"), &SchedulesHandler::putSchedule, RouteAccess::session);
}

std::optional<HandlerMethod> SchedulesHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void SchedulesHandler::getSchedule(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupPlanStore plans(&session);
    // Segments count from the path's first element: "vrapi" is 0, "backupplans" 1 and the plan's
    // GUID 2.
    const data::BackupPlan plan = readLivePlan(plans, segments().at(2));
    data::ScheduleEntryStore store(&session);
    std::vector<data::ScheduleEntry> entries;
    if (!store.getScheduleEntries(plan.backupPlanGUID, entries))
        throw DBErrorException(store);
    // A plan without a schedule is answered with one placeholder entry of type 0 and value -1, so
    // the list given to toJson has at least one element. The placeholder exists only in the reply
    // and is not stored.
    if (entries.empty()) {
        data::ScheduleEntry none;
        none.backupPlanGUID = plan.backupPlanGUID;
        none.type = 0;
        none.value = -1;
        entries.push_back(none);
    }
    Json::Value reply;
    json::toJson(entries, reply);
    sendOkJson(response, reply);
}

// The body's "backupPlanGUID" must be there but does not choose the plan.
void SchedulesHandler::putSchedule(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    data::BackupPlanStore plans(&session);
    const data::BackupPlan plan = readLivePlan(plans, segments().at(2));
    Json::Value body;
    readJsonBody(request, body);
    std::vector<data::ScheduleEntry> entries;
    json::fromJson(body, entries);
    // Overwrites whatever plan the body named, so that entries cannot be filed under a plan other
    // than the one looked up from the path.
    for (data::ScheduleEntry& entry : entries)
        entry.backupPlanGUID = plan.backupPlanGUID;
    data::ScheduleEntryStore store(&session);
    if (!store.setScheduleEntries(plan.backupPlanGUID, entries))
        throw DBErrorException(store);
    planNotifications().backupPlanModified(identity, plan);
    sendOk(response);
}

} // namespace zarv::ui_api
