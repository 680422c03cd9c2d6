/*
 * Answers status polls and requests for backup activity over a range of dates. A poll sends the
 * version it knows in "If-None-Match" and gets either "not modified" or the whole document with a
 * new "ETag". Places for waiting polls are counted across all handler objects, and a poll that
 * finds none free pauses briefly instead. Activity dates are read as local time and converted to
 * UTC before the store is queried.
 */
#include "ui_api/handlers/StatusHandler.h"

#include "datastore/BackupJobStore.h"
#include "fileprocessor/StatusManager.h"
#include "fileprocessor/StatusSubsystem.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/json/DateShape.h"
#include "ui_api/json/StorageStatusJson.h"
#include "ui_api/handlers/StatusJson.h"

#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace zarv::ui_api {

namespace {

// "If-None-Match": absent, empty or one blank reads as 0; otherwise an
// unsigned 32-bit number where "-" negates modulo 2^32 ("-1" is 4294967295).
std::uint32_t clientVersion(const HTTPServerRequest& request) {
    const std::string text = request.get("If-None-Match", "");
    if (text.empty() || text == " ")
        return 0;
    if (text[0] == '-')
        return static_cast<std::uint32_t>(0) - castNumber<std::uint32_t>(text.substr(1));
    return castNumber<std::uint32_t>(text);
}

// Waiting polls hold connection threads: at most this many wait at once.
constexpr int kMaxWaitingPolls = 4;
// Slows down a client that got no place and would otherwise be answered at once and poll again
// immediately.
constexpr auto kPollPause = std::chrono::seconds(1);

// One of the waiting polls' places, when one is free.
class WaitingPollPlace {
public:
    // fetch_add returns the count before the addition, so with a limit of 4 the callers that see 0
    // to 3 get a place. One that sees 4 is refused and takes its addition back at once, leaving
    // the count as it was.
    WaitingPollPlace() : taken_(waiting().fetch_add(1) < kMaxWaitingPolls) {
        if (!taken_)
            waiting().fetch_sub(1);
    }
    ~WaitingPollPlace() {
        if (taken_)
            waiting().fetch_sub(1);
    }
    // A copy would give the same place back twice and let the count fall below the number of real
    // holders.
    WaitingPollPlace(const WaitingPollPlace&) = delete;
    WaitingPollPlace& operator=(const WaitingPollPlace&) = delete;
    bool taken() const { return taken_; }

private:
    // A function-local static is shared by the whole process, which the limit needs because
    // handlers are separate objects on separate threads.
    static std::atomic<int>& waiting() {
        static std::atomic<int> count{0};
        return count;
    }
    bool taken_;
};

} // namespace

Poco::Net::HTTPRequestHandler* StatusHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new StatusHandler(segments);
}

void StatusHandler::buildRoutes(RouteTable<StatusHandler>& routes) {
    // The route is open, so getStatus does its own authentication, and for several identities
    // rather than one.
    routes.add(UriElements("GET", "vrapi", "status"), &StatusHandler::getStatus, RouteAccess::open);
    routes.add(UriElements("GET", "vrapi", "status", "backup", "range", "", ""), &StatusHandler::getBackupActivityRange, RouteAccess::session);
}

std::optional<HandlerMethod> StatusHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void StatusHandler::getStatus(HTTPServerRequest& request, HTTPServerResponse& response) {
    std::vector<VRIdentifier> presented;
    authenticateAll(request, presented);
    const auto manager = backup::getStatusManager();
    if (!manager)
        throw Poco::Exception("Status manager not found");
    const std::uint32_t known = clientVersion(request);
    const std::list<VRIdentifier> identities(presented.begin(), presented.end());
    backup::StatusDocument document;
    // Held until the function returns, by whichever path or exception, so the place also covers
    // building and sending the reply.
    const WaitingPollPlace place;
    // A poll without a place pauses only if its version is still current. With known 7 and current
    // 8 it goes straight to getStatus, as there is already something to report.
    if (!place.taken() && manager->currentVersion() == known) {
        // No place to wait in: a short pause, then the answer its wait would end with.
        std::this_thread::sleep_for(kPollPause);
        if (manager->currentVersion() == known) {
            sendNotModified(response);
            return;
        }
    }
    const std::uint32_t version = manager->getStatus(known, identities, document);
    if (version == known) {
        sendNotModified(response);
        return;
    }
    Json::Value reply;
    writeStatusJson(document, reply);
    // The version is written as a bare decimal number, the form clientVersion reads when the
    // client sends it back in "If-None-Match".
    response.set("ETag", std::to_string(version));
    sendOkJson(response, reply);
}

void StatusHandler::writeStatusJson(const backup::StatusDocument& document, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    json::toJson(document.vaultrings, out["vaultrings"]);
    toJson(document.backupJobs, out["backupJobs"]);
    toJson(document.restoreJobs, out["restoreJobs"]);
    toJson(document.alerts, out["alerts"]);
    toJson(document.events, out["events"]);
    // The array is created before the loop because an untouched Json::Value is null, and an empty
    // list would then appear as "null".
    Json::Value& plans = out["backupPlans"] = Json::Value(Json::arrayValue);
    for (const std::string& plan : document.backupPlans)
        plans.append(plan);
    Json::Value& others = out["otherVaultrings"] = Json::Value(Json::arrayValue);
    for (const VaultRingID& pool : document.otherVaultrings)
        others.append(pool.toString());
}

// The offset in effect at that date-time, not the current one: a date of the
// other daylight-saving half would otherwise be an hour off.
bool StatusHandler::parseActivityDate(const std::string& text, Poco::DateTime& utc) {
    if (!json::hasDateTimeShape(text, json::DateFraction::refused, json::DateZone::optional))
        return false;
    Poco::DateTime parsed;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse("%Y-%m-%dT%H:%M:%S%z", text, parsed, zone))
        return false;
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so July 2024 becomes 124 and 6.
    local.tm_year = parsed.year() - 1900;
    local.tm_mon = parsed.month() - 1;
    local.tm_mday = parsed.day();
    local.tm_hour = parsed.hour();
    local.tm_min = parsed.minute();
    local.tm_sec = parsed.second();
    // A negative value makes mktime work out whether daylight saving applies on that date. On a
    // machine at UTC+1 with summer time, 12:00 in July becomes 10:00 UTC and 12:00 in January
    // becomes 11:00 UTC.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    utc = Poco::DateTime(Poco::Timestamp::fromEpochTime(seconds));
    return true;
}

void StatusHandler::getBackupActivityRange(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::BackupJobStore store(&session);
    Poco::DateTime start;
    Poco::DateTime end;
    // The start is parsed first, so when both dates are malformed the reply names the start date.
    if (!parseActivityDate(segments().at(4), start))
        throw Poco::Exception("Start date invalid format");
    if (!parseActivityDate(segments().at(5), end))
        throw Poco::Exception("End date invalid format");
    std::list<data::BackupActivityDay> days;
    if (!store.getDailyActivity(start, end, days))
        throw Poco::Exception("Internal error while retrieving backup job activity");
    Json::Value reply;
    toJson(days, reply);
    sendOkJson(response, reply);
}

} // namespace zarv::ui_api
