#include "ui_api/json/VaultringJson.h"

namespace zarv::json {

void fromJson(const Json::Value& in, VaultringNameAndID& pool) {
    requirePresent(in, "name");
    requirePresent(in, "ID");
    requirePresent(in, "joined");
    requirePresent(in, "enabled");
    requireType(in, "name", Json::stringValue);
    requireType(in, "ID", Json::stringValue);
    requireCheck(in, "joined", Json::booleanValue, "invalid joined value");
    requireCheck(in, "enabled", Json::booleanValue, "invalid enabled value");

    pool.ID = VaultRingID(in["ID"].asString());
    pool.name = in["name"].asString();
    pool.joined = in["joined"].asBool();
    pool.enabled = in["enabled"].asBool();
}

void fromJson(const Json::Value& in, std::list<VaultringNameAndID>& pools) {
    readList(in, pools, [](const Json::Value& element, VaultringNameAndID& pool) { fromJson(element, pool); });
}

} // namespace zarv::json
