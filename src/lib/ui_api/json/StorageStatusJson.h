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

// The pool list of a status reply.
void vaultringStatusListFromJson(const Json::Value& in, std::vector<storage::VaultringStatus>& pools);

} // namespace zarv::json

namespace zarv::backup {

// Reads a status reply: its member "vaultrings" ("missing vaultrings",
// "invalid vaultrings" when it is not an array).
void parseStorageStatus(const Json::Value& in, storage::Status& status);

} // namespace zarv::backup
