#pragma once

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/StorageStatus.h"

#include <vector>

namespace zarv::json {

// Readers of the storage service's status tree. Each refuses a document with a
// JsonConversionException ("missing <key>", "invalid <key>"); the first
// refusal anywhere in a pool's tree ends the reading.

// {"vaultringGUID", "operationalState" (the JSON integer 1 or 2), "machines",
// "alerts"}; every alert read gets the pool's id.
void fromJson(const Json::Value& in, storage::VaultringStatus& pool);
// {"machineVRGUID", "name", "status", "isHost", "storageNodes"}.
void fromJson(const Json::Value& in, storage::MachineStatus& machine);
// {"storageNodeGUID", "name", "owner", "capacity", "highWatermark", "currentSize",
// "isPrivate", "deviceCapacity", "deviceFreeSpace", "status", "hasSpaceAvailable"}.
void fromJson(const Json::Value& in, storage::StorageNodeStatus& node);
// {"rowid", "type", "date", "text", "link", "linkDescription"}; the key and the
// pool id are not part of the document.
void fromJson(const Json::Value& in, data::StorageAlertEntry& alert);

// List readers: null reads as no elements; anything else but an array is
// refused with "invalid type, should be an array". Elements are appended.
void fromJson(const Json::Value& in, std::vector<storage::VaultringStatus>& pools);
void fromJson(const Json::Value& in, std::vector<storage::MachineStatus>& machines);
void fromJson(const Json::Value& in, std::vector<storage::StorageNodeStatus>& nodes);
void fromJson(const Json::Value& in, std::vector<data::StorageAlertEntry>& alerts);

// Writers of the same documents ("operationalState" 1 when operational, else
// 2; ids as their texts; "date" as a real); list writers give arrays in vector
// order. The pool list writer gives the status document's "vaultrings".
void toJson(const storage::VaultringStatus& pool, Json::Value& out);
void toJson(const storage::MachineStatus& machine, Json::Value& out);
void toJson(const storage::StorageNodeStatus& node, Json::Value& out);
void toJson(const data::StorageAlertEntry& alert, Json::Value& out);
void toJson(const std::vector<storage::VaultringStatus>& pools, Json::Value& out);
void toJson(const std::vector<storage::MachineStatus>& machines, Json::Value& out);
void toJson(const std::vector<storage::StorageNodeStatus>& nodes, Json::Value& out);
void toJson(const std::vector<data::StorageAlertEntry>& alerts, Json::Value& out);

// The pool list of a status reply: an array (anything else, null included, is
// refused with "invalid type, should be an array").
void vaultringStatusListFromJson(const Json::Value& in, std::vector<storage::VaultringStatus>& pools);

} // namespace zarv::json

namespace zarv::backup {

// Reads a status reply: its member "vaultrings" ("missing vaultrings",
// "invalid vaultrings" when it is not an array).
void parseStorageStatus(const Json::Value& in, storage::Status& status);

} // namespace zarv::backup
