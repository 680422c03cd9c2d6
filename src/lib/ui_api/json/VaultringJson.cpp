/*
 * Reads pool entries from JSON: the list reader hands its elements to the single-pool reader,
 * which checks everything before it fills the record.
 */
#include "ui_api/json/VaultringJson.h"

namespace zarv::json {

// Presence of the four keys comes before any type check, so a missing "enabled" is reported even
// when "name" is a number.
void fromJson(const Json::Value& in, VaultringNameAndID& pool) {
    requirePresent(in, "name");
    requirePresent(in, "ID");
    requirePresent(in, "joined");
    requirePresent(in, "enabled");
    requireType(in, "name", Json::stringValue);
    requireType(in, "ID", Json::stringValue);
    requireCheck(in, "joined", Json::booleanValue, "invalid joined value");
    requireCheck(in, "enabled", Json::booleanValue, "invalid enabled value");

    pool.ID = readId<VaultRingID>(in, "ID");
    pool.name = readText(in, "name");
    pool.joined = readBool(in, "joined");
    pool.enabled = readBool(in, "enabled");
}

void fromJson(const Json::Value& in, std::list<VaultringNameAndID>& pools) {
    readList(in, pools, [](const Json::Value& element, VaultringNameAndID& pool) { fromJson(element, pool); });
}

} // namespace zarv::json
