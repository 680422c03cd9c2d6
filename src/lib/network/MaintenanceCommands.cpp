/*
 * Turns pool and chunk maintenance commands into HTTP requests and reads the replies of those that
 * ask for data. A constructor stores the arguments, getURL and setRequestHeaders later write them
 * into the path and headers, and handleResponse puts an answer into a public member. The chunk
 * commands take their path and two of their headers from ChunkOriginCommand, while the pool
 * queries build their own paths. Since everything travels in the path and headers, each request
 * declares a body length of zero.
 */
#include "network/MaintenanceCommands.h"

#include "ui_api/json/StorageNodeJson.h"
#include "utils/Logging.h"

namespace zarv::network::backup::commands {

ReplicateChunk::ReplicateChunk(const VRIdentifier& identity, const DHTID& dhtID, ChunkType chunkType,
                               const std::string& originID, const UserID& owner, std::int32_t replicationCount)
    : ChunkOriginCommand("replicate", identity.vaultringID, dhtID, chunkType, originID), owner_(owner),
      replicationCount_(replicationCount) {}

bool ReplicateChunk::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    setChunkOriginHeaders(request);
    request.set(kOwnerHeader, owner_.toString());
    // The count is written as decimal text, so 3 becomes "3"; zero and negative values are passed
    // on as they are.
    request.set(kReplicationCountHeader, std::to_string(replicationCount_));
    request.setContentLength(0);
    return true;
}

// Takes the pool id itself where the sibling commands take an identity. The destination list is
// copied, so the caller's vector need not outlive the call.
PutStorageDestinations::PutStorageDestinations(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType,
                                               const std::string& originID,
                                               const std::vector<std::string>& storageDestinations)
    : ChunkOriginCommand("storage/destinations", vaultringID, dhtID, chunkType, originID),
      storageDestinations_(storageDestinations) {}

std::string PutStorageDestinations::getContentType() const {
    return kOctetStreamMediaType;
}

bool PutStorageDestinations::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.setContentLength(0);
    setChunkOriginHeaders(request);
    // Sent also for an empty list, with an empty value.
    request.set(kStorageDestinationsHeader, joinHeaderList(storageDestinations_));
    return true;
}

GetFileVersionCopyCount::GetFileVersionCopyCount(const VRIdentifier& identity, const DHTID& dhtID,
                                                 ChunkType chunkType, const std::string& originID)
    : ChunkOriginCommand("fileversioncopycount", identity.vaultringID, dhtID, chunkType, originID) {}

bool GetFileVersionCopyCount::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    setChunkOriginHeaders(request);
    request.setContentLength(0);
    return true;
}

// The result is that of getResponseInteger, which gets the key to look up, the log line for a
// failure and the member to fill. Because copies starts at 0, a 0 counts as an answer only after
// this returned true.
bool GetFileVersionCopyCount::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    return getResponseInteger(response, body, "copies", "GetFileVersionCopyCount::handleResponse: getResponseJson Failed!",
                              copies);
}

// The three texts are kept as pointers, not copied, so they must outlive the command. The string
// literals passed by the derived classes do.
BasePoolCountCommand::BasePoolCountCommand(const VRIdentifier& identity, const char* route, const char* what,
                                           const char* failureLine)
    : vaultringID_(identity.vaultringID), route_(route), what_(what), failureLine_(failureLine) {}

std::string BasePoolCountCommand::getURL() const {
    // The first operand has to be a std::string, because two character pointers cannot be added.
    return std::string("/vrapi/") + route_ + "/" + vaultringID_.toString() + "/" + what_;
}

bool BasePoolCountCommand::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.setContentLength(0);
    return true;
}

// One handler serves both counts; failureLine_ keeps the log line specific to the derived command.
bool BasePoolCountCommand::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    return getResponseInteger(response, body, "count", failureLine_, count);
}

// Shares its route with GetAllStorageNodes; the last path part, "datacount", is what sets the
// count request apart from the list request.
GetStorageNodeCount::GetStorageNodeCount(const VRIdentifier& identity)
    : BasePoolCountCommand(identity, "storagenodes", "datacount",
                           "GetStorageNodeCount::handleResponse: getResponseJson Failed!") {}

GetMachineCount::GetMachineCount(const VRIdentifier& identity)
    : BasePoolCountCommand(identity, "machines", "count", "GetMachineCount::handleResponse: getResponseJson Failed!") {}

GetAllStorageNodes::GetAllStorageNodes(const VRIdentifier& identity) : vaultringID_(identity.vaultringID) {}

std::string GetAllStorageNodes::getURL() const {
    return "/vrapi/storagenodes/" + vaultringID_.toString();
}

bool GetAllStorageNodes::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.setContentLength(0);
    return true;
}

bool GetAllStorageNodes::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    // Emptied first, so that a command used again cannot show the nodes of an earlier reply when
    // this one fails.
    storageNodes.clear();
    Json::Value document;
    if (!getResponseJson(response, body, document)) {
        logTrace("GetAllStorageNodes::handleResponse: getResponseJson Failed!");
        return false;
    }
    // Only conversion errors become a false result here; an exception of another type passes on to
    // the caller.
    try {
        json::fromJson(document, storageNodes);
        return true;
    } catch (const json::JsonConversionException& e) {
        logTrace("GetAllStorageNodes::handleResponse: Exception!!");
        logException(e);
        // The conversion may have added nodes before it met the unreadable one, so the partial
        // list is dropped.
        storageNodes.clear();
        lastError = e.message();
        return false;
    }
}

} // namespace zarv::network::backup::commands
