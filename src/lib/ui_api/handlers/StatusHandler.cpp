#include "ui_api/handlers/StatusHandler.h"

#include "datastore/BackupJobStore.h"
#include "ui_api/handlers/StatusJson.h"

#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <ctime>

namespace zarv::ui_api {

namespace {

// The text's date-time read as the machine's local time (its zone designator
// is read but not applied) and converted to UTC with the offset in effect at
// that date-time, so a date of the other daylight-saving half lands right.
bool parseLocalDateTime(const std::string& text, Poco::DateTime& utc) {
    Poco::DateTime parsed;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse("%Y-%m-%dT%H:%M:%S%z", text, parsed, zone))
        return false;
    std::tm local{};
    local.tm_year = parsed.year() - 1900;
    local.tm_mon = parsed.month() - 1;
    local.tm_mday = parsed.day();
    local.tm_hour = parsed.hour();
    local.tm_min = parsed.minute();
    local.tm_sec = parsed.second();
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    utc = Poco::DateTime(Poco::Timestamp::fromEpochTime(seconds));
    return true;
}

} // namespace

Poco::Net::HTTPRequestHandler* StatusHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new StatusHandler(segments);
}

void StatusHandler::buildRoutes(RouteTable<StatusHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "status"), &StatusHandler::getStatus, RouteAccess::open);
    routes.add(UriElements("GET", "vrapi", "status", "backup", "range", "", ""), &StatusHandler::getBackupActivityRange, RouteAccess::session);
}

std::optional<HandlerMethod> StatusHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StatusHandler::getStatus(HTTPServerRequest&, HTTPServerResponse&) {}

void StatusHandler::getBackupActivityRange(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupJobStore store(&session);
    Poco::DateTime start;
    Poco::DateTime end;
    if (!parseLocalDateTime(segments().at(4), start))
        throw Poco::Exception("Start date invalid format");
    if (!parseLocalDateTime(segments().at(5), end))
        throw Poco::Exception("End date invalid format");
    std::list<data::BackupActivityDay> days;
    if (!store.getDailyActivity(start, end, days))
        throw Poco::Exception("Internal error while retrieving backup job activity");
    Json::Value reply;
    toJson(days, reply);
    sendOkJson(response, reply);
}

} // namespace zarv::ui_api
