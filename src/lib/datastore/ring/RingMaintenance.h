#pragma once

#include "ui_api/json/StorageNode.h"
#include "utils/Identifiers.h"

#include <Poco/Timestamp.h>

#include <cstdint>
#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// Page statistics of a database; false on a framework exception (nothing logged).
bool getDatabaseSpaceStats(Poco::Data::Session& session, std::uint64_t& total, std::uint64_t& used,
                           std::uint64_t& free, float& freeFraction);

// When compacting a database pays: at least this many free bytes and this
// free fraction of its pages.
struct VacuumThreshold {
    std::uint64_t minFreeBytes;
    float minFreeFraction;
};
extern const VacuumThreshold kVaultringVacuumThreshold;   // 1048576 bytes, 0.1
extern const VacuumThreshold kStorageNodeVacuumThreshold; // 10485760 bytes, 0.05

bool isVacuumDue(const VacuumThreshold& threshold, std::uint64_t free, float freeFraction, bool force);
// "15.00% freespace, 153600 bytes recoverable"
std::string freeSpaceReport(std::uint64_t free, float freeFraction);

// VACUUM of a pool's ring database when due (or forced). Never throws.
void maintainVaultringDatabase(const VaultRingID& vaultringID, bool force);
// VACUUM of a node's data database when due (or forced), the node marked
// offline in the ring database meanwhile and restored on every path after
// it. Never throws.
void maintainStorageNodeDatabase(const VaultRingID& vaultringID, const StorageNode& node, bool force);

// The ring database's KeyValue "lastMaintenanceTimestamp": microseconds
// since 1970 UTC as decimal text, "0" when never maintained. A stored text
// that is not a number throws Poco::SyntaxException.
void getLastMaintenanceTime(const VaultRingID& vaultringID, Poco::Timestamp& time);
void setLastMaintenanceTime(const VaultRingID& vaultringID, const Poco::Timestamp& time);
void setLastMaintenanceTimeNow(const VaultRingID& vaultringID);

} // namespace zarv::data
