/*
 * Reads the storage service's node list into records. Each element first passes the member table,
 * then its fields are read one by one, with the optional ones keeping the record's value when
 * absent. A refused element ends the list reading with its exception.
 */
#include "ui_api/json/StorageNodeJson.h"

namespace zarv::json {

namespace {

// Numbers pass the text check; "isNodeValid" alone takes the integer check.
const MemberRequirement kNodeMembers[] = {
    {"storageNodeGUID", Json::stringValue}, {"machineVRGUID", Json::stringValue},
    {"name", Json::stringValue},            {"databaseFilePath", Json::stringValue},
    {"type", Json::stringValue},            {"descriptor", Json::stringValue},
    {"capacity", Json::stringValue},        {"highWatermark", Json::stringValue},
    {"currentSize", Json::stringValue},     {"deviceFreeSpace", Json::stringValue},
    {"deviceCapacity", Json::stringValue},  {"isPortable", Json::stringValue},
    {"avgResponseTime", Json::stringValue}, {"isNodeValid", Json::intValue},
    {nullptr, Json::nullValue},
};

// Maps a number outside the known range to -1 instead of refusing the node: 3 stays 3, 4 becomes
// -1.
std::int32_t knownStatus(std::int32_t status) {
    return status >= 0 && status <= 3 ? status : -1;
}

} // namespace

void fromJson(const Json::Value& in, data::StorageNode& node) {
    requireMember(in, kNodeMembers);
    node.storageNodeGUID = readText(in, "storageNodeGUID");
    node.machineVRGUID = readId<MachineID>(in, "machineVRGUID");
    node.name = readText(in, "name");
    node.databaseFilePath = readText(in, "databaseFilePath");
    // The enum has a fixed 32-bit base, so a number other than 0 or 1 is kept as it came.
    node.type = static_cast<data::StorageNode::StorageNodeType>(readInt32(in, "type"));
    node.descriptor = readText(in, "descriptor");
    // The table's text check also lets strings through, so "12" in quotes gets this far and is
    // refused here; null becomes 0.
    node.capacity = readInt32(in, "capacity");
    node.highWatermark = readInt32(in, "highWatermark");
    node.currentSize = readInt32(in, "currentSize");
    node.deviceFreeSpace = readInt32(in, "deviceFreeSpace");
    node.deviceCapacity = readInt32(in, "deviceCapacity");
    if (hasMember(in, "isPrivate"))
        node.isPrivate = readFlag(in, "isPrivate");
    // Present but null counts as a member and reads as 0, which is kUsable.
    if (hasMember(in, "status"))
        node.status = knownStatus(readInt32(in, "status"));
    node.isPortable = readFlag(in, "isPortable");
    node.avgResponseTime = readInt32(in, "avgResponseTime");
    node.isNodeValid = readFlag(in, "isNodeValid");
}

void fromJson(const Json::Value& in, std::list<data::StorageNode>& nodes) {
    // Needed ahead of readList, whose own check takes null as an empty list.
    if (!in.isArray())
        throw JsonConversionException("invalid type, should be an array");
    readList(in, nodes, [](const Json::Value& element, data::StorageNode& node) { fromJson(element, node); });
}

} // namespace zarv::json
