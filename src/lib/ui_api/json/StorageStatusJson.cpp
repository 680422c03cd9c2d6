/*
 * Converts the storage status tree between JSON and the structs, in both directions. A reader
 * checks the keys and types of its own level, then fills the struct and hands nested arrays to the
 * list overloads, which call back into the element overloads: pool, then machines and alerts, then
 * storage nodes. The writers walk the same tree under the same key names, so a key renamed on one
 * side must be renamed on the other. No state is shared between calls; a refusal travels up as an
 * exception, and nothing here rolls back what was filled before it.
 */
#include "ui_api/json/StorageStatusJson.h"

#include "ui_api/json/JsonWriting.h"

#include <initializer_list>

namespace zarv::json {

namespace {

// Looks at the stored JSON type first, because asInt64 would also convert a real or a boolean.
// Both integer types are accepted, since which one a value has depends on how it was built, not on
// its number.
bool isOperationalState(const Json::Value& value) {
    // Only a JSON integer counts: 1.0 and true are refused like 0 and 3.
    if (value.type() != Json::intValue && value.type() != Json::uintValue)
        return false;
    const Json::Int64 state = value.asInt64();
    return state == 1 || state == 2;
}

// Stops at the first absent key in list order, so the order of the keys decides which one a
// refusal names.
void requireAllPresent(const Json::Value& in, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        requirePresent(in, key);
}

const MemberRequirement kAlertMembers[] = {
    {"rowid", Json::intValue}, {"type", Json::stringValue}, {"date", Json::realValue},
    {"text", Json::stringValue}, {"link", Json::stringValue}, {"linkDescription", Json::stringValue},
    {nullptr, Json::nullValue},
};

} // namespace

// The checks of this level run before the first assignment, so a pool with a wrong member of its
// own is refused untouched. A refusal deeper down, in a machine or an alert, comes after the id
// and the operational flag have been set.
void fromJson(const Json::Value& in, storage::VaultringStatus& pool) {
    requireAllPresent(in, {"vaultringGUID", "operationalState", "machines", "alerts"});
    requireType(in, "vaultringGUID", Json::stringValue);
    if (!isOperationalState(in["operationalState"]))
        throw JsonConversionException("invalid operationalState");
    requireType(in, "machines", Json::arrayValue);
    requireType(in, "alerts", Json::arrayValue);

    pool.vaultringGUID = readId<VaultRingID>(in, "vaultringGUID");
    // Relies on the check above having left just 1 and 2: 1 gives true, 2 gives false. Without
    // that check a 0 or a 3 would read as operational.
    pool.operational = in["operationalState"].asInt64() != 2;
    fromJson(in["machines"], pool.machines);
    // The list reader appends, so the old size marks where this document's alerts begin. With 2
    // alerts already present and 3 read, the loop stamps indexes 2 to 4 and leaves 0 and 1 with
    // the pool id they had.
    const std::size_t firstAlert = pool.alerts.size();
    fromJson(in["alerts"], pool.alerts);
    for (std::size_t i = firstAlert; i < pool.alerts.size(); ++i)
        pool.alerts[i].vaultringID = pool.vaultringGUID;
}

// Presence of the five keys is settled before any type, so a machine that lacks "storageNodes" and
// has a number as its name is reported for the missing key.
void fromJson(const Json::Value& in, storage::MachineStatus& machine) {
    requireAllPresent(in, {"machineVRGUID", "name", "status", "isHost", "storageNodes"});
    requireType(in, "machineVRGUID", Json::stringValue);
    requireType(in, "name", Json::stringValue);
    requireType(in, "status", Json::intValue);
    requireType(in, "isHost", Json::booleanValue);
    requireType(in, "storageNodes", Json::arrayValue);

    machine.machineVRGUID = readId<MachineID>(in, "machineVRGUID");
    machine.name = readText(in, "name");
    machine.status = readInt32(in, "status");
    machine.isHost = readBool(in, "isHost");
    // Nodes are added to those the machine already holds; pass a fresh MachineStatus to get just
    // the nodes of this document.
    fromJson(in["storageNodes"], machine.storageNodes);
}

// The node's own id stays plain text while the owner is turned into a UserID; the type checks ask
// of both no more than that they are strings.
void fromJson(const Json::Value& in, storage::StorageNodeStatus& node) {
    requireAllPresent(in, {"storageNodeGUID", "name", "capacity", "owner", "highWatermark", "currentSize", "isPrivate",
                           "deviceCapacity", "deviceFreeSpace", "status", "hasSpaceAvailable"});
    requireType(in, "storageNodeGUID", Json::stringValue);
    requireType(in, "name", Json::stringValue);
    requireType(in, "owner", Json::stringValue);
    requireType(in, "capacity", Json::intValue);
    requireType(in, "highWatermark", Json::intValue);
    requireType(in, "currentSize", Json::intValue);
    requireType(in, "isPrivate", Json::booleanValue);
    requireType(in, "deviceCapacity", Json::intValue);
    requireType(in, "deviceFreeSpace", Json::intValue);
    requireType(in, "status", Json::intValue);
    requireType(in, "hasSpaceAvailable", Json::booleanValue);

    node.storageNodeGUID = readText(in, "storageNodeGUID");
    node.name = readText(in, "name");
    node.owner = readId<UserID>(in, "owner");
    node.capacity = readInt32(in, "capacity");
    node.highWatermark = readInt32(in, "highWatermark");
    node.currentSize = readInt32(in, "currentSize");
    node.isPrivate = readBool(in, "isPrivate");
    node.deviceCapacity = readInt32(in, "deviceCapacity");
    node.deviceFreeSpace = readInt32(in, "deviceFreeSpace");
    node.status = readInt32(in, "status");
    node.hasSpaceAvailable = readBool(in, "hasSpaceAvailable");
}

// Leaves vaultringID as it was, because the alert document does not carry it. The pool reader sets
// it afterwards, so code that reads an alert list on its own has to do the same.
void fromJson(const Json::Value& in, data::StorageAlertEntry& alert) {
    requireMember(in, kAlertMembers);
    alert.id = readInt64(in, "rowid");
    alert.type = static_cast<data::AlertType>(readInt32(in, "type"));
    alert.date = readReal(in, "date");
    alert.text = readText(in, "text");
    alert.link = readText(in, "link");
    alert.linkDescription = readText(in, "linkDescription");
}

// The lambda picks the element overload of fromJson by its parameter types; an overloaded name
// could not be passed to readList by itself. The three list readers below work the same way.
void fromJson(const Json::Value& in, std::vector<storage::VaultringStatus>& pools) {
    readList(in, pools, [](const Json::Value& element, storage::VaultringStatus& pool) { fromJson(element, pool); });
}

void fromJson(const Json::Value& in, std::vector<storage::MachineStatus>& machines) {
    readList(in, machines,
             [](const Json::Value& element, storage::MachineStatus& machine) { fromJson(element, machine); });
}

void fromJson(const Json::Value& in, std::vector<storage::StorageNodeStatus>& nodes) {
    readList(in, nodes, [](const Json::Value& element, storage::StorageNodeStatus& node) { fromJson(element, node); });
}

void fromJson(const Json::Value& in, std::vector<data::StorageAlertEntry>& alerts) {
    readList(in, alerts, [](const Json::Value& element, data::StorageAlertEntry& alert) { fromJson(element, alert); });
}

// Stricter than the list reader it calls, which would take null for an empty list.
void vaultringStatusListFromJson(const Json::Value& in, std::vector<storage::VaultringStatus>& pools) {
    if (!in.isArray()) // a status reply always lists its pools, even none
        throw JsonConversionException("invalid type, should be an array");
    fromJson(in, pools);
}

// Each nested list is written straight into the member that out[...] creates, so no intermediate
// JSON value is built and copied.
void toJson(const storage::VaultringStatus& pool, Json::Value& out) {
    out["vaultringGUID"] = pool.vaultringGUID.toString();
    out["operationalState"] = pool.operational ? 1 : 2;
    toJson(pool.machines, out["machines"]);
    toJson(pool.alerts, out["alerts"]);
}

void toJson(const storage::MachineStatus& machine, Json::Value& out) {
    out["machineVRGUID"] = machine.machineVRGUID.toString();
    out["name"] = machine.name;
    out["status"] = machine.status;
    out["isHost"] = machine.isHost;
    toJson(machine.storageNodes, out["storageNodes"]);
}

void toJson(const storage::StorageNodeStatus& node, Json::Value& out) {
    out["storageNodeGUID"] = node.storageNodeGUID;
    out["name"] = node.name;
    out["owner"] = node.owner.toString();
    out["capacity"] = node.capacity;
    out["highWatermark"] = node.highWatermark;
    out["currentSize"] = node.currentSize;
    out["isPrivate"] = node.isPrivate;
    out["deviceCapacity"] = node.deviceCapacity;
    out["deviceFreeSpace"] = node.deviceFreeSpace;
    out["status"] = node.status;
    out["hasSpaceAvailable"] = node.hasSpaceAvailable;
}

// The alert's pool id is left out, as the reader takes it from the enclosing pool.
void toJson(const data::StorageAlertEntry& alert, Json::Value& out) {
    // The cast names the constructor: a 64-bit integer of another type than Json::Int64 would be
    // ambiguous among the numeric constructors of Json::Value.
    out["rowid"] = Json::Int64(alert.id);
    out["type"] = static_cast<Json::Int>(alert.type);
    out["date"] = alert.date;
    out["text"] = alert.text;
    out["link"] = alert.link;
    out["linkDescription"] = alert.linkDescription;
}

void toJson(const std::vector<storage::VaultringStatus>& pools, Json::Value& out) {
    writeList(pools, out, [](const storage::VaultringStatus& pool, Json::Value& element) { toJson(pool, element); });
}

void toJson(const std::vector<storage::MachineStatus>& machines, Json::Value& out) {
    writeList(machines, out,
              [](const storage::MachineStatus& machine, Json::Value& element) { toJson(machine, element); });
}

void toJson(const std::vector<storage::StorageNodeStatus>& nodes, Json::Value& out) {
    writeList(nodes, out, [](const storage::StorageNodeStatus& node, Json::Value& element) { toJson(node, element); });
}

void toJson(const std::vector<data::StorageAlertEntry>& alerts, Json::Value& out) {
    writeList(alerts, out, [](const data::StorageAlertEntry& alert, Json::Value& element) { toJson(alert, element); });
}

} // namespace zarv::json

namespace zarv::backup {

// Checks presence, then the array type, before reading, so a null "vaultrings" is refused here
// with this function's own text. Pools are appended to status.vaultrings; a status used again
// keeps its earlier pools.
void parseStorageStatus(const Json::Value& in, storage::Status& status) {
    json::requirePresent(in, "vaultrings");
    if (!in["vaultrings"].isArray())
        throw json::JsonConversionException("invalid vaultrings");
    json::vaultringStatusListFromJson(in["vaultrings"], status.vaultrings);
}

} // namespace zarv::backup
