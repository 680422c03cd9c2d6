/*
 * Packs a plan's schedule entries into one JSON object with a comma-joined value string, and
 * splits such an object back into entries that share one GUID and type.
 */
#include "ui_api/documents/ScheduleJson.h"

#include "ui_api/json/JsonReading.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <string>

namespace zarv::json {

void toJson(const std::vector<data::ScheduleEntry>& entries, Json::Value& out) {
    if (entries.empty())
        return;
    const data::ScheduleEntry& first = entries.front();
    out["backupPlanGUID"] = first.backupPlanGUID;
    out["type"] = first.type;
    std::string values;
    // Three entries of type 2 with values 1, 3 and 5 give "1,3,5"; the same entries with type 0
    // give "".
    if (first.type != 0) {
        for (const data::ScheduleEntry& entry : entries) {
            if (!values.empty())
                values += ',';
            values += boost::lexical_cast<std::string>(entry.value);
        }
    }
    out["values"] = values;
}

void fromJson(const Json::Value& in, std::vector<data::ScheduleEntry>& entries) {
    requirePresent(in, "backupPlanGUID");
    requirePresent(in, "type");
    requireType(in, "type", Json::intValue);
    requirePresent(in, "values");

    const std::string backupPlanGUID = readText(in, "backupPlanGUID");
    const Poco::Int32 type = readInt32(in, "type");
    const std::string values = readText(in, "values");
    if (type == 0 && values.empty())
        return;
    std::vector<std::string> pieces;
    // Without compression "1,,3" yields an empty middle piece, which then fails to convert instead
    // of being dropped silently.
    boost::split(pieces, values, boost::is_any_of(","), boost::token_compress_off);
    // Collected apart, so a bad piece throws before the caller's entries change.
    std::vector<data::ScheduleEntry> read;
    for (const std::string& piece : pieces) {
        data::ScheduleEntry entry;
        entry.backupPlanGUID = backupPlanGUID;
        entry.type = type;
        entry.value = boost::lexical_cast<Poco::Int32>(piece);
        read.push_back(entry);
    }
    entries.insert(entries.end(), read.begin(), read.end());
}

} // namespace zarv::json
