#pragma once

#include "ui_api/json/StorageAlertEntry.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::storage {

// The live status of one storage node, as the storage service reports it
// (sizes in the service's own units).
struct StorageNodeStatus {
    std::string storageNodeGUID;
    std::string name;
    UserID owner;
    std::int32_t capacity = 0;
    std::int32_t highWatermark = 0;
    std::int32_t currentSize = 0;
    std::int32_t deviceCapacity = 0;
    std::int32_t deviceFreeSpace = 0;
    bool isPrivate = false;
    std::int32_t status = 0;
    bool hasSpaceAvailable = false;
};

// One member machine of a pool and its storage nodes.
struct MachineStatus {
    MachineID machineVRGUID;
    std::string name;
    std::int32_t status = 0;
    bool isHost = false;
    std::vector<StorageNodeStatus> storageNodes;
};

// One pool: its machines and storage alerts (each alert carries the pool's id).
struct VaultringStatus {
    VaultRingID vaultringGUID;
    std::vector<MachineStatus> machines;
    bool operational = false;
    std::vector<data::StorageAlertEntry> alerts;
};

// The storage service's status: one entry per pool.
struct Status {
    std::vector<VaultringStatus> vaultrings;
};

} // namespace zarv::storage
