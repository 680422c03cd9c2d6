#pragma once

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/VaultringRecords.h"

#include <list>

namespace zarv::json {

// Pool document {"ID", "name", "joined", "enabled"}, as an element of the
// storage service's list of pools. An "ID" that is not a UUID gives the null id.
void fromJson(const Json::Value& in, VaultringNameAndID& pool);
// The storage service's list of pools: an array (null reads as no pools).
void fromJson(const Json::Value& in, std::list<VaultringNameAndID>& pools);

} // namespace zarv::json
