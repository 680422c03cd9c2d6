/*
 * Defines the names shared by the storage-service commands and two helpers that build a request
 * path and a list header's value. The constants are objects constructed at program start, so
 * static initialisers in other source files cannot count on them being ready.
 */
#include "network/StorageProtocol.h"

namespace zarv {

const std::string kLocalHost = "127.0.0.1";
const std::string kCipherName = "aes-256-cbc";
const Poco::Net::MediaType kJsonMediaType("application", "json");

} // namespace zarv

namespace zarv::network::backup::commands {

const std::string kReplicationCountHeader = "X-ReplicationCount";
const std::string kOwnerHeader = "X-Owner";
const std::string kSignatureHeader = "X-Signature";
const std::string kTypeHeader = "X-Type";
const std::string kPreferredStorageLocationsHeader = "X-PreferredStorageLocations";
const std::string kOriginIDHeader = "X-OriginID";
const std::string kSearchDepthHeader = "X-SearchDepth";
const std::string kStorageDestinationsHeader = "X-StorageDestinations";
const std::string kMachineIDHeader = "X-MachineID";
const std::string kStoredFileVersionIDHeader = "X-StoredFileVersionID";
const std::string kTargetMachineIDHeader = "X-TargetMachineID";
const std::string kTargetStorageNodeIDHeader = "X-TargetStorageNodeID";
const std::string kFullSyncHeader = "X-FullSync";
const std::string kProtocolVersionHeader = "X-ProtocolVersion";
const std::string kStartingPointHeader = "X-StartingPoint";

const std::string kOctetStreamMediaType = "application/octet-stream";
const std::string kBinHexMediaType = "application/binhex";

// Nothing is escaped here, so route must already be fit for a URL. A route "chunks" gives
// "/vrapi/chunks/", the pool id, "/" and the chunk id.
std::string poolChunkPath(const std::string& route, const VaultRingID& vaultringID, const DHTID& dhtID) {
    return "/vrapi/" + route + "/" + vaultringID.toString() + "/" + dhtID.str();
}

std::string joinHeaderList(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        // The comma goes in front of an item once there is text before it: "a" and "b" give "a,b",
        // and an empty list gives an empty string.
        if (!joined.empty())
            joined += ',';
        joined += item;
    }
    return joined;
}

} // namespace zarv::network::backup::commands
