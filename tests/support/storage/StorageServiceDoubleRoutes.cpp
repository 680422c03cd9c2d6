// The double's maintenance, status, sharing, shutdown and echo routes.
#include "StorageServiceDoubleImpl.h"

#include <Poco/StringTokenizer.h>

#include <ostream>

namespace zarv::test {

namespace {

// Answers the double's routes beside the chunk and pool ones, and gives tests the setters and
// getters for what those routes serve and record. The two route matchers test the path segments
// and the method, send one reply and return true, or return false so that another route can be
// tried. Tests and request threads meet in the maps, status and counters of Impl, guarded by its
// one mutex. Handlers copy what they need under that mutex and let go of it before sending, so a
// slow client does not hold up other requests or a test. Status polls and shutdown waits sleep on
// condition variables tied to the same mutex.
const std::string kJsonType = "application/json";

ScriptedReply jsonReply(const Json::Value& document) {
    return ScriptedReply::withBody(200, kJsonType, document.toStyledString());
}

// Builds a one-member object, so ("copies", 2) gives a 200 reply whose JSON body holds copies as
// 2.
ScriptedReply countReply(const char* member, std::int32_t count) {
    Json::Value document(Json::objectValue);
    document[member] = count;
    return jsonReply(document);
}

// An absent header counts as 0, and so does text that is no number or does not fit an int, since
// std::stoi throws for both. Leading digits are enough: "7x" gives 7.
std::int32_t headerNumber(const Poco::Net::HTTPServerRequest& request, const std::string& name) {
    try {
        return std::stoi(request.get(name, "0"));
    } catch (const std::exception&) {
        return 0;
    }
}

// Empty items are dropped, so "a,,b" gives a and b, and an empty text gives an empty list. Spaces
// around an item stay part of it.
std::vector<std::string> splitList(const std::string& text) {
    Poco::StringTokenizer tokens(text, ",", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {tokens.begin(), tokens.end()};
}

// Passing the segment through VaultRingID gives the same text as the toString() the setters and
// getters build their keys with, so a lookup does not depend on how the URL spelled the id.
std::string poolKey(const std::string& segment) {
    return VaultRingID(segment).toString();
}

} // namespace

// On false the 404 has already been sent, so the caller must not send a reply of its own.
bool StorageServiceDouble::Impl::knowsPool(const std::string& pool, Poco::Net::HTTPServerResponse& response) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (poolsById.count(VaultRingID(pool)))
            return true;
    }
    // Sent after the block above has released the mutex, so the network write happens without it.
    sendError(response, 404, "unknown vaultring", pool);
    return false;
}

// True means that a reply went out, the 404 for an unknown pool included; false means that nothing
// was sent.
bool StorageServiceDouble::Impl::answerMaintenance(const std::vector<std::string>& segments,
                                                   Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response) {
    const std::string& method = request.getMethod();
    // The size is compared first, so the segments are indexed only once they are known to exist;
    // the conditions below rely on this when they read segments[2] or segments[3] after it.
    const auto is = [&](std::size_t size, const char* first, const char* verb) {
        return segments.size() == size && segments[0] == "vrapi" && segments[1] == first && method == verb;
    };
    if (is(4, "replicate", "PUT")) {
        if (knowsPool(segments[2], response))
            answerReplicate(segments, request, response);
    } else if (is(5, "storage", "PUT") && segments[2] == "destinations") {
        if (knowsPool(segments[3], response))
            answerDestinations(segments, request, response);
    } else if (is(4, "fileversioncopycount", "GET")) {
        if (knowsPool(segments[2], response))
            answerCopyCount(segments, request, response);
    } else if ((is(4, "storagenodes", "GET") && segments[3] == "datacount") ||
               (is(4, "machines", "GET") && segments[3] == "count")) {
        // The request was answered with the 404; returning false here would let the caller answer
        // it a second time.
        if (!knowsPool(segments[2], response))
            return true;
        // A unique_lock, so that it can be released before the reply; the count is copied out
        // first because the iterator must not be used once another thread may change the map.
        std::unique_lock<std::mutex> lock(mutex);
        const auto& counts = segments[1] == "machines" ? machineCounts : storageNodeCounts;
        const auto found = counts.find(VaultRingID(segments[2]));
        const std::int32_t count = found == counts.end() ? 0 : found->second;
        lock.unlock();
        sendReply(response, countReply("count", count));
    } else if (is(3, "storagenodes", "GET")) {
        if (!knowsPool(segments[2], response))
            return true;
        std::unique_lock<std::mutex> lock(mutex);
        const auto found = storageNodes.find(VaultRingID(segments[2]));
        // A known pool with no nodes set gets an empty array, not an error. The document is copied
        // while the lock is held.
        const Json::Value nodes = found == storageNodes.end() ? Json::Value(Json::arrayValue) : found->second;
        lock.unlock();
        sendReply(response, jsonReply(nodes));
    } else {
        return false;
    }
    return true;
}

void StorageServiceDouble::Impl::answerReplicate(const std::vector<std::string>& segments,
                                                 Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response) {
    ReplicationRequest replication;
    replication.pool = VaultRingID(segments[2]);
    replication.dhtID = segments[3];
    replication.type = headerNumber(request, "X-Type");
    replication.originID = request.get("X-OriginID", "");
    replication.owner = request.get("X-Owner", "");
    replication.replicationCount = headerNumber(request, "X-ReplicationCount");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With logging off nothing is kept, so the list does not grow in a long run; the client
        // gets the same reply either way.
        if (logging)
            replications.push_back(std::move(replication));
    }
    sendReply(response, ScriptedReply());
}

void StorageServiceDouble::Impl::answerDestinations(const std::vector<std::string>& segments,
                                                    Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response) {
    // The type and origin id are part of the key, with 0 and an empty text standing in for missing
    // headers. A later PUT with the same four values replaces the list recorded before.
    const auto key = std::make_tuple(poolKey(segments[3]), segments[4], headerNumber(request, "X-Type"),
                                     request.get("X-OriginID", ""));
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (logging)
            destinations[key] = splitList(request.get("X-StorageDestinations", ""));
    }
    sendReply(response, ScriptedReply());
}

void StorageServiceDouble::Impl::answerCopyCount(const std::vector<std::string>& segments,
                                                 Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response) {
    const std::string pool = poolKey(segments[2]);
    const std::string& dhtID = segments[3];
    // The 404 is the fallback. A reply set by a test comes first, even for a chunk the store does
    // not hold; otherwise a held chunk counts as one copy.
    ScriptedReply reply = ScriptedReply::jsonError(404, "chunk not found", dhtID);
    std::optional<ScriptedReply> set;
    {
        // This block must end before chunkStore() is called below: that takes the same mutex,
        // which is not recursive, so the thread would block on itself.
        std::lock_guard<std::mutex> lock(mutex);
        // The type is no part of this key, so a set reply serves the chunk whatever X-Type says;
        // the store lookup below does use the type.
        const auto found = copyCountReplies.find(std::make_tuple(pool, dhtID, request.get("X-OriginID", "")));
        if (found != copyCountReplies.end())
            set = found->second;
    }
    if (set)
        reply = *set;
    else if (chunkStore()->contains(std::make_tuple(pool, dhtID, headerNumber(request, "X-Type"))))
        reply = countReply("copies", 1);
    sendReply(response, reply);
}

bool StorageServiceDouble::Impl::answerStatusAndSharing(const std::vector<std::string>& segments,
                                                        Poco::Net::HTTPServerRequest& request,
                                                        Poco::Net::HTTPServerResponse& response,
                                                        const std::string& body) {
    const std::string& method = request.getMethod();
    if (segments.size() < 2 || segments[0] != "vrapi")
        return false;
    // Matches with whatever method and further segments the request has, so it needs to come
    // before the stricter routes.
    if (segments[1] == "echo") {
        ScriptedReply echo = ScriptedReply::withBody(200, request.getContentType(), body);
        echo.headers.emplace_back("X-Echo-Method", method);
        sendReply(response, echo);
    } else if (segments.size() == 2 && segments[1] == "status" && method == "GET") {
        answerStatus(request, response);
    } else if (segments.size() == 2 && segments[1] == "shutdown" && method == "PUT") {
        // Counted before the reply, so that a client that has its reply sees
        // the count; announced as answered after it, so that the standalone
        // double does not end before its reply went out.
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++shutdowns;
        }
        sendReply(response, ScriptedReply());
        std::lock_guard<std::mutex> lock(mutex);
        ++shutdownsAnswered;
        shutdownSeen.notify_all();
    } else if (segments.size() == 5 && segments[1] == "sharing" && method == "GET" &&
               (segments[3] == "users" || segments[3] == "sharingmachines" || segments[3] == "machines")) {
        if (!knowsPool(segments[2], response))
            return true;
        // The condition above admits three names, so what is neither of the first two is
        // "machines".
        const SharingList list = segments[3] == "users"             ? SharingList::Users
                                 : segments[3] == "sharingmachines" ? SharingList::SharingMachines
                                                                    : SharingList::Machines;
        std::unique_lock<std::mutex> lock(mutex);
        const auto found = sharing.find(std::make_tuple(list, VaultRingID(segments[2]), UserID(segments[4])));
        const Json::Value document = found == sharing.end() ? Json::Value(Json::arrayValue) : found->second;
        lock.unlock();
        sendReply(response, jsonReply(document));
    } else {
        return false;
    }
    return true;
}

// A long poll. A client that sends the current ETag is held until the status changes, the hold
// time passes or the double stops; one with another ETag, or none, is answered at once. With
// version 1 and If-None-Match "1", a setStatus during the wait makes the version 2, and the reply
// is the new document with ETag "2".
void StorageServiceDouble::Impl::answerStatus(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
    const std::string asked = request.get("If-None-Match", "");
    std::unique_lock<std::mutex> lock(mutex);
    if (!asked.empty() && asked == statusETag()) {
        // Waiting releases the mutex, so setStatus can get in. The condition is tested again at
        // each wake-up, so a spurious one does not end the poll.
        statusChanged.wait_for(lock, statusHold, [&] { return stopping || asked != statusETag(); });
        // The ETag is compared again instead of using the wait's result, because stopping also
        // ends the wait; an unchanged status then gives 304, just as a timeout does.
        if (asked == statusETag()) {
            lock.unlock();
            ScriptedReply notModified;
            notModified.status = 304;
            sendReply(response, notModified);
            return;
        }
    }
    // Document and ETag are taken under one lock, so a client cannot get an old document with a
    // new ETag and then wait on a change it has missed.
    ScriptedReply reply = jsonReply(status);
    reply.headers.emplace_back("ETag", statusETag());
    lock.unlock();
    sendReply(response, reply);
}

std::vector<ReplicationRequest> StorageServiceDouble::replications() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->replications;
}

// Nullopt means that no such PUT was recorded; an empty list means that one was, with no
// destinations named in its header.
std::optional<std::vector<std::string>> StorageServiceDouble::storageDestinations(const VaultRingID& pool,
                                                                                  const std::string& dhtID,
                                                                                  std::int32_t type,
                                                                                  const std::string& originID) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto found = impl_->destinations.find(std::make_tuple(pool.toString(), dhtID, type, originID));
    if (found == impl_->destinations.end())
        return std::nullopt;
    return found->second;
}

// Takes no lock itself, since setCopyCountReply locks the mutex and a second lock by the same
// thread would block.
void StorageServiceDouble::setCopyCount(const VaultRingID& pool, const std::string& dhtID,
                                        const std::string& originID, std::int32_t copies) {
    setCopyCountReply(pool, dhtID, originID, countReply("copies", copies));
}

void StorageServiceDouble::setCopyCountReply(const VaultRingID& pool, const std::string& dhtID,
                                             const std::string& originID, const ScriptedReply& reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->copyCountReplies[std::make_tuple(pool.toString(), dhtID, originID)] = reply;
}

void StorageServiceDouble::setStorageNodeCount(const VaultRingID& pool, std::int32_t count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->storageNodeCounts[pool] = count;
}

void StorageServiceDouble::setMachineCount(const VaultRingID& pool, std::int32_t count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->machineCounts[pool] = count;
}

void StorageServiceDouble::setStorageNodes(const VaultRingID& pool, const Json::Value& documents) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->storageNodes[pool] = documents;
}

Json::Value StorageServiceDouble::statusWithPool(const VaultRingID& pool) {
    Json::Value entry(Json::objectValue);
    entry["vaultringGUID"] = pool.toString();
    entry["operationalState"] = 1;
    entry["machines"] = Json::Value(Json::arrayValue);
    entry["alerts"] = Json::Value(Json::arrayValue);
    Json::Value document(Json::objectValue);
    // The member is null until now; append turns it into an array with this one entry.
    document["vaultrings"].append(entry);
    return document;
}

// The sizes follow from the capacity: 1000 gives a high watermark of 900, a current size of 250,
// 2000 free on the device and a device capacity of 4000. The products are 32-bit, so the capacity
// must not exceed 238609294, where the multiplication by 9 reaches its limit.
Json::Value StorageServiceDouble::storageNodeDocument(const std::string& storageNodeGUID, const MachineID& machine,
                                                      std::int32_t capacity) {
    Json::Value node(Json::objectValue);
    node["storageNodeGUID"] = storageNodeGUID;
    node["machineVRGUID"] = machine.toString();
    node["name"] = "node " + storageNodeGUID.substr(0, 8);
    node["databaseFilePath"] = "/srv/harlix/" + storageNodeGUID + "/data.db";
    node["type"] = 0;
    node["descriptor"] = "";
    node["capacity"] = capacity;
    node["highWatermark"] = capacity * 9 / 10;
    node["currentSize"] = capacity / 4;
    node["deviceFreeSpace"] = capacity * 2;
    node["deviceCapacity"] = capacity * 4;
    node["isPortable"] = 0;
    node["avgResponseTime"] = 12;
    node["isNodeValid"] = 1;
    node["isPrivate"] = 0;
    node["status"] = 0;
    return node;
}

// The version rises even when the document equals the old one, so each call wakes the held polls
// and gives them a full reply.
void StorageServiceDouble::setStatus(const Json::Value& document) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->status = document;
    ++impl_->statusVersion;
    impl_->statusChanged.notify_all();
}

std::string StorageServiceDouble::statusETag() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->statusETag();
}

// Concerns polls that start waiting afterwards; one already held keeps the deadline it began with.
void StorageServiceDouble::setStatusHoldTime(std::chrono::milliseconds hold) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->statusHold = hold;
}

void StorageServiceDouble::setSharingDocument(SharingList list, const VaultRingID& pool, const UserID& user,
                                              const Json::Value& document) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sharing[std::make_tuple(list, pool, user)] = document;
}

// Counts requests received, so it can be ahead of waitForShutdownRequest, which looks at those
// answered.
std::size_t StorageServiceDouble::shutdownRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->shutdowns;
}

// The condition is tested before waiting, so a shutdown answered earlier returns true at once, and
// a timeout of 0 merely asks, as the standalone program's loop does. Once true it stays true,
// since the count is only raised here.
bool StorageServiceDouble::waitForShutdownRequest(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->shutdownSeen.wait_for(lock, timeout, [&] { return impl_->shutdownsAnswered > 0; });
}

} // namespace zarv::test
