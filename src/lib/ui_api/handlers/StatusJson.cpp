/*
 * Converts job states, events, alerts and daily backup activity into the JSON objects that status
 * replies are made of. Each overload replaces whatever its output held before, so callers pass a
 * fresh value for each record. Times are written as UTC text through two helpers, one for
 * date-times and one for seconds since the epoch. The member names are what clients read and
 * differ between records, so they cannot be unified freely.
 */
#include "ui_api/handlers/StatusJson.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

namespace zarv::ui_api {

namespace {

// Whole seconds only; the UTC differential makes "%z" print "Z", as in "2024-03-05T07:08:09Z".
std::string jobTime(const Poco::DateTime& time) {
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S%z", Poco::DateTimeFormatter::UTC);
}

std::string recordTime(double seconds) {
    // Poco::Timestamp counts microseconds. Multiplying before the cast keeps the fraction: 1.5
    // becomes 1500000 and prints as "1970-01-01T00:00:01.500Z".
    const auto microseconds = static_cast<Poco::Int64>(seconds * 1000000.0);
    return Poco::DateTimeFormatter::format(Poco::Timestamp(microseconds), "%Y-%m-%dT%H:%M:%S.%i%z",
                                           Poco::DateTimeFormatter::UTC);
}

} // namespace

void toJson(const backup::BackupJobStatus& job, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    out["vaultringGUID"] = job.vaultringGUID.toString();
    out["vaultringName"] = job.vaultringName;
    out["backupPlanGUID"] = job.backupPlanGUID;
    out["backupPlanName"] = job.backupPlanName;
    out["status"] = job.status;
    out["complete"] = job.complete;
    out["total"] = job.total;
    // The explicit type selects the 64-bit constructor of Json::Value, so large totals are not
    // narrowed.
    out["kbComplete"] = Json::UInt64(job.kbComplete);
    out["kbTotal"] = Json::UInt64(job.kbTotal);
    out["lastStartTime"] = jobTime(job.lastStartTime);
    out["lastEndTime"] = jobTime(job.lastEndTime);
    out["nextStartTime"] = jobTime(job.nextStartTime);
}

void toJson(const backup::RestoreJobStatus& job, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    out["vaultringGUID"] = job.vaultringGUID.toString();
    out["vaultringName"] = job.vaultringName;
    out["restoreGUID"] = job.restoreGUID;
    out["status"] = job.status;
    out["complete"] = job.complete;
    out["total"] = job.total;
    out["startTime"] = jobTime(job.startTime);
    out["endTime"] = jobTime(job.endTime);
    out["kbComplete"] = Json::UInt64(job.kbComplete);
    out["kbTotal"] = Json::UInt64(job.kbTotal);
}

void toJson(const data::EventLogEntry& event, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    out["rowid"] = Json::Int64(event.rowid);
    // The enumeration goes out as its number, so renumbering its values would change what clients
    // receive.
    out["type"] = static_cast<int>(event.type);
    out["date"] = recordTime(event.date);
    out["text"] = event.getText();
    out["vrid"] = event.vaultringID.toString();
}

void toJson(const data::AlertEntry& alert, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    out["rowid"] = Json::Int64(alert.id);
    // Sent as the number 1 or 0, not as a JSON boolean.
    out["fromStorage"] = alert.fromStorage ? 1 : 0;
    out["type"] = static_cast<int>(alert.type);
    out["date"] = recordTime(alert.date);
    out["text"] = alert.getText();
    // The same moment as "date", but as the raw number of seconds.
    out["timestamp"] = alert.date;
    out["link"] = alert.getLink();
    out["linkDescription"] = alert.getLinkDescription();
    out["vr_guid"] = alert.getVaultRingID().toString();
}

void toJson(const data::BackupActivityDay& day, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    out["date"] = day.date;
    Json::Value& jobs = out["jobs"] = Json::Value(Json::arrayValue);
    // Each pair becomes an object of its own, in the order stored; nothing is summed here, and a
    // day without jobs keeps an empty array.
    for (const auto& [kilobytes, files] : day.jobs) {
        Json::Value totals(Json::objectValue);
        totals["kbBackedUp"] = Json::Int64(kilobytes);
        totals["filesBackedUp"] = Json::Int64(files);
        jobs.append(totals);
    }
}

// Wraps the days in an object under "activity", so an empty range still yields an object with an
// empty array.
void toJson(const std::list<data::BackupActivityDay>& days, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    Json::Value& activity = out["activity"] = Json::Value(Json::arrayValue);
    for (const data::BackupActivityDay& day : days) {
        Json::Value element;
        toJson(day, element);
        activity.append(element);
    }
}

} // namespace zarv::ui_api
