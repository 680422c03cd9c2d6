#pragma once

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/StorageNode.h"

#include <list>

namespace zarv::json {

// One element of the storage service's node list. Requires "storageNodeGUID",
// "machineVRGUID", "name", "databaseFilePath", "type", "descriptor", "capacity",
// "highWatermark", "currentSize", "deviceFreeSpace", "deviceCapacity",
// "isPortable", "avgResponseTime" and "isNodeValid"; reads "isPrivate" and
// "status" only when present (a status outside 0 to 3 becomes -1). The user,
// volume id and hasSpaceAvailable keep the record's values. A "machineVRGUID"
// that is not a UUID gives the null id.
void fromJson(const Json::Value& in, data::StorageNode& node);
// The node list: an array (anything else is refused with "invalid type, should
// be an array", null included); elements are appended in array order.
void fromJson(const Json::Value& in, std::list<data::StorageNode>& nodes);

} // namespace zarv::json
