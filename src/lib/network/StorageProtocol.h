#pragma once

#include "utils/Identifiers.h"

#include <Poco/Net/MediaType.h>

#include <string>
#include <vector>

namespace zarv {

extern const std::string kLocalHost;             // "127.0.0.1": the storage service's host
extern const std::string kCipherName;            // "aes-256-cbc": cipher of the pool keys
extern const Poco::Net::MediaType kJsonMediaType; // application/json

} // namespace zarv

namespace zarv::network::backup::commands {

// Request headers of the storage-service protocol.
extern const std::string kReplicationCountHeader;         // "X-ReplicationCount"
extern const std::string kOwnerHeader;                    // "X-Owner"
extern const std::string kSignatureHeader;                // "X-Signature"
extern const std::string kTypeHeader;                     // "X-Type"
extern const std::string kPreferredStorageLocationsHeader; // "X-PreferredStorageLocations"
extern const std::string kOriginIDHeader;                 // "X-OriginID"
extern const std::string kSearchDepthHeader;              // "X-SearchDepth"
extern const std::string kStorageDestinationsHeader;      // "X-StorageDestinations"
extern const std::string kMachineIDHeader;                // "X-MachineID"
extern const std::string kStoredFileVersionIDHeader;      // "X-StoredFileVersionID"
extern const std::string kTargetMachineIDHeader;          // "X-TargetMachineID"
extern const std::string kTargetStorageNodeIDHeader;      // "X-TargetStorageNodeID"
extern const std::string kFullSyncHeader;                 // "X-FullSync"
extern const std::string kProtocolVersionHeader;          // "X-ProtocolVersion"
extern const std::string kStartingPointHeader;            // "X-StartingPoint"

extern const std::string kOctetStreamMediaType; // "application/octet-stream"
extern const std::string kBinHexMediaType;      // "application/binhex"

// "/vrapi/" + route + "/" + pool id + "/" + chunk id.
std::string poolChunkPath(const std::string& route, const VaultRingID& vaultringID, const DHTID& dhtID);
// The items joined by "," with no spaces, as list headers carry them.
std::string joinHeaderList(const std::vector<std::string>& items);

} // namespace zarv::network::backup::commands
