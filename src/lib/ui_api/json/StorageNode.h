#pragma once

#include "utils/Identifiers.h"

#include <cstdint>
#include <string>

namespace zarv::data {

// One storage place on a member machine of a pool: a folder or volume with
// its own data database. The storage service's node list is made of these,
// and so is the ring database's table StorageNode.
struct StorageNode {
    // 0 data node, 1 the pool's metadata node.
    enum StorageNodeType : std::int32_t { DataNode = 0, MetaStoreNode = 1 };
    // Values of `status`. 2 only travels in received node lists.
    static constexpr std::int32_t kUsable = 0;
    static constexpr std::int32_t kExcluded = 1;
    static constexpr std::int32_t kOffline = 3;

    std::string storageNodeGUID;
    MachineID machineVRGUID;
    UserID user;
    std::string name;
    std::string databaseFilePath;
    StorageNodeType type = DataNode;
    std::int32_t status = kUsable;
    std::string descriptor;
    std::int32_t capacity = 0;
    std::int32_t highWatermark = 0;
    std::int32_t currentSize = 0;
    std::int32_t deviceFreeSpace = 0;
    std::int32_t deviceCapacity = 0;
    bool isPrivate = false;
    bool isPortable = false;
    bool hasSpaceAvailable = true;
    std::int32_t avgResponseTime = 0;
    std::string volumeID;
    // Filled from a table row (or a received node marked valid); not a column.
    bool isNodeValid = false;
};

} // namespace zarv::data
