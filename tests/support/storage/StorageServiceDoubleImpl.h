#pragma once

// The double's internals, shared by its source files.

#include "DoubleListener.h"
#include "StorageServiceDouble.h"
#include "StorageServiceDoubleChunks.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zarv::test {

class StorageServiceDouble::Impl {
public:
    // Listens at once unless `listening` is false (then `listen` starts it).
    Impl(Transport transport, std::uint16_t listenPort, bool listening = true);
    ~Impl();

    using Connection = DoubleConnection;
    using Served = DoubleListener::Served;
    // Closes the connections (idleOnly: each once it waits for its next
    // request); with idleOnly false held status polls end too.
    void shutdownConnections(bool idleOnly);
    std::size_t accepted() const { return listener_->accepted(); }

    // Answers one request. A PUT's reply is handed to the thread that makes
    // it durable when `connection` is given and stays open after it.
    Served serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 const std::shared_ptr<Connection>& connection);

    void stopListening();
    // Listens on `port` (0: a free one) and accepts connections again.
    void listen(std::uint16_t listenPort);
    // Requests of a held method wait unanswered until it is released.
    void holdReplies(const std::string& method);
    void releaseReplies(const std::string& method);
    bool waitForHeld(const std::string& method, std::chrono::milliseconds timeout);
    void scriptMethodReply(const std::string& method, std::size_t nth, const ScriptedReply& reply);

    Transport transport;
    std::uint16_t port = 0;
    Poco::Net::HTTPServerParams::Ptr sessionParams;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> log;
    std::deque<ScriptedReply> script;
    // Requests seen per method, and replies planned by (method, ordinal).
    std::map<std::string, std::size_t> seenByMethod;
    std::map<std::pair<std::string, std::size_t>, ScriptedReply> methodScript;
    std::map<std::string, ScriptedReply> getScript; // by request URI, used once
    std::map<VaultRingID, DoublePool> poolsById;
    std::vector<VaultRingID> poolOrder;
    // In memory, or in dataFolder once the double keeps its state there.
    std::shared_ptr<DoubleChunkStore> chunks = std::make_shared<MemoryChunkStore>();
    std::string dataFolder;
    std::shared_ptr<DoubleChunkStore> chunkStore() const {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks;
    }
    // Writes the pools into dataFolder when the double keeps its state there; with the lock held.
    void poolsChanged() const;
    void writePools(const std::string& folder) const;
    bool logging = true;
    bool stopping = false;

    // Maintenance, status, sharing and shutdown routes (StorageServiceDoubleRoutes.cpp).
    std::vector<ReplicationRequest> replications;
    // By (pool, chunk, type, origin id).
    std::map<std::tuple<std::string, std::string, std::int32_t, std::string>, std::vector<std::string>> destinations;
    // By (pool, chunk, origin id).
    std::map<std::tuple<std::string, std::string, std::string>, ScriptedReply> copyCountReplies;
    std::map<VaultRingID, std::int32_t> storageNodeCounts;
    std::map<VaultRingID, std::int32_t> machineCounts;
    std::map<VaultRingID, Json::Value> storageNodes;
    Json::Value status;
    std::uint64_t statusVersion = 1;
    std::chrono::milliseconds statusHold{kDefaultStatusHold};
    std::condition_variable statusChanged;
    std::map<std::tuple<SharingList, VaultRingID, UserID>, Json::Value> sharing;
    std::size_t shutdowns = 0;         // received
    std::size_t shutdownsAnswered = 0; // their replies sent
    std::condition_variable shutdownSeen;
    std::set<std::string> heldMethods;
    std::map<std::string, std::size_t> heldRequests; // by method, waiting for their release
    std::condition_variable heldChanged;

    std::string statusETag() const { return "\"" + std::to_string(statusVersion) + "\""; }

private:
    // `staged` holds a chunk PUT's bytes when the store took them as they arrived.
    // `store` is the chunk store the request's bytes were staged in.
    Served answer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, std::string body,
                  std::unique_ptr<StagedBytes> staged, const std::shared_ptr<DoubleChunkStore>& store,
                  const std::shared_ptr<Connection>& connection);
    Served answerChunk(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, std::string body, std::unique_ptr<StagedBytes> staged,
                     DoubleChunkStore& store, const std::shared_ptr<Connection>& connection);
    void answerVaultrings(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response, const std::string& body);
    // The routes below; false when the request is none of theirs.
    bool answerMaintenance(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response);
    bool answerStatusAndSharing(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response, const std::string& body);
    void answerReplicate(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                         Poco::Net::HTTPServerResponse& response);
    void answerDestinations(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response);
    void answerCopyCount(const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
                         Poco::Net::HTTPServerResponse& response);
    void answerStatus(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // 404 with the error document, and false, for a pool the double does not know.
    bool knowsPool(const std::string& pool, Poco::Net::HTTPServerResponse& response);
    // Sends the head of a reply whose body of `size` bytes goes to the stream returned.
    static std::ostream& beginBody(Poco::Net::HTTPServerResponse& response, int status,
                                   const std::string& contentType, std::size_t size);
    static void sendBytes(Poco::Net::HTTPServerResponse& response, int status, const std::string& contentType,
                          const std::string& body);
    static void sendError(Poco::Net::HTTPServerResponse& response, int status, const std::string& description,
                          const std::optional<std::string>& extended = std::nullopt);

    // Last: its connections end before what they use.
    std::unique_ptr<DoubleListener> listener_;
};

} // namespace zarv::test
