#pragma once

#include "network/BaseCommand.h"
#include "utils/Identifiers.h"
#include "utils/StreamUtils.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zarv {

// How far the storage service searches the pool's nodes for a chunk; sent in
// "X-SearchDepth" as its number.
enum GetChunkSearchDepth : std::int32_t {
    GetChunkSearchDepthMetadata = 0, // user profiles, e-mail mappings, other machines' catalogs
    GetChunkSearchDepthData = 1,     // data chunks fetched by a restore
};

} // namespace zarv

namespace zarv::network::backup::commands {

// "/vrapi/storage/" + pool id + "/" + chunk id.
std::string storagePath(const VaultRingID& vaultringID, const DHTID& dhtID);

// A request about one chunk of a pool, at storagePath, made for the chunk's
// owner and signed with its origin id. The chunk id is checked before sending.
template <class Base>
class ChunkCommand : public Base {
public:
    std::string getURL() const override { return storagePath(vaultringID_, dhtID_); }

protected:
    ChunkCommand(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
                 const std::string& signature)
        : vaultringID_(vaultringID), dhtID_(dhtID), chunkType_(chunkType), owner_(owner), signature_(signature) {}

    std::string checkArguments() const override { return BaseCommand::checkChunkId(dhtID_); }

    VaultRingID vaultringID_;
    DHTID dhtID_;
    ChunkType chunkType_;
    UserID owner_;
    std::string signature_;
};

// Uploads one chunk: PUT "/vrapi/storage/<pool>/<chunk id>" with the chunk's
// bytes streamed from the input (which must stay valid until sendRequest
// returns and hold exactly size bytes from its current position).
class PutChunk : public ChunkCommand<BasePutCommand> {
public:
    PutChunk(const VaultRingID& vaultringID, const DHTID& dhtID, std::int32_t size, std::int32_t replicationCount,
             const UserID& owner, const std::string& signature, ChunkType chunkType,
             const std::vector<std::string>& preferredStorageLocations, std::istream& input);

    std::string getContentType() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    BodyWriter getBodyWriter() override;

protected:
    std::string checkArguments() const override;

private:
    bool writeBody(std::ostream& body);

    std::int32_t size_;
    std::int32_t replicationCount_;
    std::vector<std::string> preferredStorageLocations_;
    std::istream& input_;
    // Where the chunk starts in the input, taken when the body is first
    // written, so that a second attempt sends the same bytes again.
    std::optional<std::streampos> bodyStart_;
};

// A chunk reply is read in steps of this many bytes.
constexpr std::size_t kChunkReplyStep = 32 * 1024;

// Downloads one chunk into the output stream: GET "/vrapi/storage/<pool>/<chunk id>".
// Succeeds when the whole body, as long as its Content-Length, was written.
class GetChunk : public ChunkCommand<BaseGetCommand> {
public:
    GetChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
             const std::string& signature, std::ostream& output, GetChunkSearchDepth searchDepth,
             StreamProgress progress = {});

    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

private:
    std::int64_t readReplyBody(std::int64_t expected, std::istream& body);

    std::ostream& output_;
    GetChunkSearchDepth searchDepth_;
    StreamProgress progress_;
};

// Removes one chunk of an owner: DELETE "/vrapi/storage/<pool>/<chunk id>".
class DeleteChunk : public ChunkCommand<BaseDeleteCommand> {
public:
    DeleteChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
                const std::string& signature);

    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
};

// Build, send and drop one PutChunk / GetChunk; only the outcome is passed on.
bool sendPutChunk(const VaultRingID& vaultringID, const DHTID& dhtID, std::int32_t size, std::int32_t replicationCount,
                  const UserID& owner, const std::string& signature, ChunkType chunkType,
                  const std::vector<std::string>& preferredStorageLocations, std::istream& input,
                  platform::SocketInterrupter* interrupter = nullptr, std::string* failure = nullptr);
bool sendGetChunk(const VaultRingID& vaultringID, const DHTID& dhtID, ChunkType chunkType, const UserID& owner,
                  const std::string& signature, std::ostream& output, GetChunkSearchDepth searchDepth,
                  const StreamProgress& progress);

} // namespace zarv::network::backup::commands
