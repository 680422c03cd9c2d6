#pragma once

#include "network/BaseCommand.h"
#include "network/StorageProtocol.h"
#include "ui_api/json/StorageNode.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zarv::network::backup::commands {

// A request about one chunk of a pool as stored for one origin:
// "/vrapi/" + route + "/<pool>/<chunk id>", with "X-Type" and "X-OriginID".
// The chunk id is checked before sending.
template <class Base>
class ChunkOriginCommand : public Base {
public:
    std::string getURL() const override { return poolChunkPath(route_, vaultringID_, dhtID_); }

protected:
    ChunkOriginCommand(const char* route, const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType,
                       const std::string& originID)
        : route_(route), vaultringID_(vaultringID), dhtID_(dhtID), chunkType_(chunkType), originID_(originID) {}

    std::string checkArguments() const override { return BaseCommand::checkChunkId(dhtID_); }

    void setChunkOriginHeaders(Poco::Net::HTTPRequest& request) const {
        request.set(kTypeHeader, std::to_string(static_cast<std::int32_t>(chunkType_)));
        request.set(kOriginIDHeader, originID_);
    }

    std::string route_;
    VaultRingID vaultringID_;
    DHTID dhtID_;
    ChunkType chunkType_;
    std::string originID_;
};

// Asks the service to bring a chunk to a replication count:
// PUT "/vrapi/replicate/<pool>/<chunk id>". Only the identity's pool id is sent.
class ReplicateChunk : public ChunkOriginCommand<BaseReplicateCommand> {
public:
    ReplicateChunk(const VRIdentifier& identity, const DHTID& dhtID, ChunkType chunkType, const std::string& originID,
                   const UserID& owner, std::int32_t replicationCount);

    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;

private:
    UserID owner_;
    std::int32_t replicationCount_;
};

// Keeps a chunk on the given storage nodes:
// PUT "/vrapi/storage/destinations/<pool>/<chunk id>".
class PutStorageDestinations : public ChunkOriginCommand<BasePutCommand> {
public:
    PutStorageDestinations(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType,
                           const std::string& originID, const std::vector<std::string>& storageDestinations);

    std::string getContentType() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;

private:
    std::vector<std::string> storageDestinations_;
};

// How many copies of a chunk the pool holds:
// GET "/vrapi/fileversioncopycount/<pool>/<chunk id>", answered {"copies": n}.
class GetFileVersionCopyCount : public ChunkOriginCommand<BaseGetCommand> {
public:
    GetFileVersionCopyCount(const VRIdentifier& identity, const DHTID& dhtID, ChunkType chunkType,
                            const std::string& originID);

    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    std::int32_t copies = 0;
};

// A count of the identity's pool: GET "/vrapi/" + route + "/<pool>/" + what,
// answered {"count": n}.
class BasePoolCountCommand : public BaseGetCommand {
public:
    std::string getURL() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    std::int32_t count = 0;

protected:
    BasePoolCountCommand(const VRIdentifier& identity, const char* route, const char* what, const char* failureLine);

private:
    VaultRingID vaultringID_;
    const char* route_;
    const char* what_;
    const char* failureLine_;
};

// The pool's storage nodes that hold data: GET "/vrapi/storagenodes/<pool>/datacount".
class GetStorageNodeCount : public BasePoolCountCommand {
public:
    explicit GetStorageNodeCount(const VRIdentifier& identity);
};

// The pool's machines: GET "/vrapi/machines/<pool>/count".
class GetMachineCount : public BasePoolCountCommand {
public:
    explicit GetMachineCount(const VRIdentifier& identity);
};

// The pool's storage nodes: GET "/vrapi/storagenodes/<pool>", answered with an
// array of node documents. The list is all or nothing: a reply that is not an
// array, or any node that cannot be read, fails the command with the reader's
// text and leaves the list empty (callers take a successful list as the
// pool's complete set of nodes).
class GetAllStorageNodes : public BaseGetCommand {
public:
    explicit GetAllStorageNodes(const VRIdentifier& identity);

    std::string getURL() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    std::list<data::StorageNode> storageNodes;

private:
    VaultRingID vaultringID_;
};

} // namespace zarv::network::backup::commands
