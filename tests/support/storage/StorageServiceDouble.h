#pragma once

#include "HttpRecords.h"
#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

struct FolderKeeping;

// A pool as the double knows it.
struct DoublePool {
    VaultRingID id;
    std::string name;
    bool joined = true;
    bool enabled = true;
    std::string password;            // the community password
    std::vector<unsigned char> key;  // the pool key (32 bytes unless set otherwise)
};

// A chunk as the double keeps it, per (pool, DHT id, type).
struct DoubleChunk {
    std::string bytes;
    std::string owner;
    std::string signature;
    std::int32_t replicationCount = 0;
    std::string preferredStorageLocations;
    // (owner, origin id) pairs holding the chunk (the origin id travels in
    // X-Signature); the chunk goes when the last one is released. Empty in a
    // chunk given to storeChunk: its owner and signature then hold it.
    std::set<std::pair<std::string, std::string>> holders;
};

// One PUT "/vrapi/replicate/..." as the double received it.
struct ReplicationRequest {
    VaultRingID pool;
    std::string dhtID;
    std::int32_t type = 0;
    std::string originID;
    std::string owner;
    std::int32_t replicationCount = 0;
};

// Stand-in for the local storage service: a real HTTP or HTTPS server on
// 127.0.0.1 (port 0; HTTPS with a certificate of the shared test CA) that
// answers the agent's storage-service requests as the service would, logs
// every request and can inject faults. On start it writes its port and
// "UseHTTP" into the machine-wide hive of the current XDG folders.
//
// Requests answered:
//   PUT    /vrapi/storage/<pool>/<chunk>  store the body with X-Owner, X-Signature, X-Type ...
//   GET    /vrapi/storage/<pool>/<chunk>  the chunk of that X-Type (404 when absent)
//   DELETE /vrapi/storage/<pool>/<chunk>  release the (X-Owner, X-Signature) hold on it; 403 when
//                                         X-Owner holds none, 200 when that hold is already released
//   GET    /vrapi/vaultrings              the pool list
//   POST   /vrapi/vaultrings              create a pool from {"vaultring":{...},"useraccount":{...}}
//   POST   /vrapi/vaultrings/<pool>/login check {"password": ...} (401 when wrong)
//   POST   /vrapi/vaultrings/<pool>/join, /unjoin, /enable, /disable  set the pool's "joined" or
//                                         "enabled" flag; 200 with the pool's document
//   GET    /vrapi/vaultrings/<pool>/cipher the pool key as "application/binhex"
//   PUT    /vrapi/replicate/<pool>/<chunk> record (chunk, X-Type, X-OriginID, X-Owner,
//                                         X-ReplicationCount) in arrival order; 200, empty
//   PUT    /vrapi/storage/destinations/<pool>/<chunk>  keep X-StorageDestinations (split at ",")
//                                         per (chunk, X-Type, X-OriginID); 200, empty
//   GET    /vrapi/fileversioncopycount/<pool>/<chunk>  {"copies": n} as set per (chunk, X-OriginID);
//                                         by default 1 for a chunk of that X-Type the double
//                                         holds and 404 for any other
//   GET    /vrapi/storagenodes/<pool>/datacount, /vrapi/machines/<pool>/count
//                                         {"count": n} as set (0 by default)
//   GET    /vrapi/storagenodes/<pool>     the node documents as set ([] by default)
//   GET    /vrapi/status                  the status document with its "ETag", which changes
//                                         with every setStatus. A poll whose If-None-Match is
//                                         the current ETag is held until the status changes
//                                         (then 200) or the hold time passes (then 304 without
//                                         a body); stopping the double ends held polls at once
//   GET    /vrapi/sharing/<pool>/users|sharingmachines|machines/<user>  the document as set ([])
//   PUT    /vrapi/shutdown                200, empty; counted
//   any    /vrapi/echo/...                200 with the request's body and Content-Type, and
//                                         "X-Echo-Method" naming the request's method
//   any    other paths below /vrapi/machines/ and /vrapi/storagenodes/  200, {}
// A route naming a pool answers 404 with the JSON error document for an unknown pool.
// A change the double's folder cannot take (a full disk) answers 507 with the
// JSON error document, its "extended_description" naming the file and cause.
// A connection's requests are answered in their order, each on its own
// connection; an idle kept-open connection holds no thread.
// What the service counts, and how it replicates and places chunks, is the
// real service's affair: these answers are the double's own choices.
class StorageServiceDouble {
public:
    enum class Transport { Http, Https };

    // Port 0 picks a free port.
    explicit StorageServiceDouble(Transport transport = Transport::Http, bool publishPort = true,
                                  std::uint16_t port = 0);
    // Keeping its chunks in `folder` (see keepInFolder) from before it listens:
    // no request is answered from memory while the folder is read.
    StorageServiceDouble(Transport transport, bool publishPort, std::uint16_t port, const std::string& folder,
                         const FolderKeeping& keeping);
    ~StorageServiceDouble();
    StorageServiceDouble(const StorageServiceDouble&) = delete;
    StorageServiceDouble& operator=(const StorageServiceDouble&) = delete;

    std::uint16_t port() const;
    Transport transport() const;
    // Writes "portNumber" and "UseHTTP" (1 for HTTP, 0 for HTTPS) machine-wide.
    void publish() const;

    // Pools. addPool makes a random id and a random 32-byte key when none is given.
    DoublePool addPool(const std::string& name, const std::string& password, bool joined = true, bool enabled = true);
    void addPool(const DoublePool& pool);
    std::optional<DoublePool> pool(const VaultRingID& id) const;
    // What the pool's metadata chunks are encoded with: its key, and the first
    // 16 bytes of the chunk id as vector (for decoding a stored chunk).
    Poco::Crypto::Cipher::Ptr chunkCipher(const VaultRingID& pool, const std::string& dhtID) const;
    // The double's own answer to GET .../cipher of the pool, to script it.
    ScriptedReply poolKeyReply(const VaultRingID& pool) const;
    std::vector<DoublePool> pools() const;

    // Chunks.
    std::optional<DoubleChunk> chunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type) const;
    void storeChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type, const DoubleChunk& chunk);
    std::size_t chunkCount() const;
    // Faults of a stored chunk: gone (GET answers 404), or one byte in its
    // middle changed. False when the double holds no such chunk.
    bool dropChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type);
    bool corruptChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type);

    // Pools and chunks kept in a folder (0700): "state.json" (0600, replaced
    // atomically; it holds the pools and their keys) and below "chunks/" the
    // packs the chunks and their records are appended to (FolderChunkStore).
    // keepInFolder loads what the folder holds and from then on keeps the
    // double's chunks there alone, each change durable before it is answered
    // (the double program's memory then stays flat however much it stores);
    // `keeping` says how its syncs are made. saveState writes an in-memory
    // double's pools and chunks into a folder, loadState adds a folder's to
    // it; loadState of a folder without state is a no-op. Folders of the
    // former layouts (a file per chunk; a state file listing the chunks) are
    // read as well.
    void keepInFolder(const std::string& folder);
    void keepInFolder(const std::string& folder, const FolderKeeping& keeping);
    void saveState(const std::string& folder) const;
    void loadState(const std::string& folder);

    // The request log; it keeps at most kRecordedBodyLimit bytes of each body.
    static constexpr std::size_t kRecordedBodyLimit = 64 * 1024;
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // On by default; long benchmark runs and the double program turn it off,
    // and with it the records of replications and storage destinations
    // (every maintenance pass sends one of each a chunk).
    void setRequestLogging(bool enabled);

    // Faults.
    // The next requests, in order, get these replies instead of the double's own.
    void scriptReply(const ScriptedReply& reply);
    // The nth DELETE request from now (1: the next one) gets this reply instead
    // of the double's own, and changes nothing.
    void scriptDeleteReply(std::size_t nth, const ScriptedReply& reply);
    // The same for the nth PUT request (any route).
    void scriptPutReply(std::size_t nth, const ScriptedReply& reply);
    // The next GET of that chunk (any X-Type) gets this reply instead of the double's own.
    void scriptChunkGetReply(const VaultRingID& pool, const std::string& dhtID, const ScriptedReply& reply);
    // From now, every PUT request (any route) waits unanswered until
    // releasePutReplies; waitForHeldPut waits until one does.
    void holdPutReplies();
    void releasePutReplies();
    bool waitForHeldPut(std::chrono::milliseconds timeout) const;
    // The same for every DELETE request.
    void holdDeleteReplies();
    void releaseDeleteReplies();
    bool waitForHeldDelete(std::chrono::milliseconds timeout) const;
    // Closes every open kept-alive connection as soon as it waits for its next
    // request (at once when it already does), and returns once they are closed.
    void closeIdleConnections();
    // Stops listening; the published port then refuses connections.
    void stopListening();
    // Listens on the same port again, with the pools and chunks it had.
    void resumeListening();

    // Connections accepted since start.
    std::size_t connectionsAccepted() const;

    // Maintenance routes.
    std::vector<ReplicationRequest> replications() const;
    // The destination list kept for (chunk, type, origin id); none when never set.
    std::optional<std::vector<std::string>> storageDestinations(const VaultRingID& pool, const std::string& dhtID,
                                                               std::int32_t type, const std::string& originID) const;
    void setCopyCount(const VaultRingID& pool, const std::string& dhtID, const std::string& originID,
                      std::int32_t copies);
    // Any reply in place of {"copies": n} for (chunk, origin id).
    void setCopyCountReply(const VaultRingID& pool, const std::string& dhtID, const std::string& originID,
                           const ScriptedReply& reply);
    void setStorageNodeCount(const VaultRingID& pool, std::int32_t count);
    void setMachineCount(const VaultRingID& pool, std::int32_t count);
    // The reply of GET /vrapi/storagenodes/<pool>, sent as it is given.
    void setStorageNodes(const VaultRingID& pool, const Json::Value& documents);
    // A complete storage node document, as the service lists a valid data node.
    static Json::Value storageNodeDocument(const std::string& storageNodeGUID, const MachineID& machine,
                                           std::int32_t capacity = 100);

    // Status: {"vaultrings": []} at start. Every setStatus makes a new ETag.
    // A status document listing one operational pool without machines or alerts.
    static Json::Value statusWithPool(const VaultRingID& pool);
    void setStatus(const Json::Value& document);
    std::string statusETag() const;
    // How long a poll with the current ETag is held; 0 answers 304 at once.
    void setStatusHoldTime(std::chrono::milliseconds hold);
    static constexpr std::chrono::milliseconds kDefaultStatusHold{5000};

    // Sharing documents, per list, pool and user.
    enum class SharingList { Users, SharingMachines, Machines };
    void setSharingDocument(SharingList list, const VaultRingID& pool, const UserID& user, const Json::Value& document);

    // Shutdown requests received so far; waits up to timeout until the first was answered.
    std::size_t shutdownRequests() const;
    bool waitForShutdownRequest(std::chrono::milliseconds timeout) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::test
