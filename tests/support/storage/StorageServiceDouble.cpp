/*
 * A storage service on the loopback address, for tests to record, script and hold up. The listener
 * calls serve() for each request: it reads the body, for a chunk PUT into the store's own stage
 * when there is one, then logs, holds and looks for a scripted reply under the mutex, and
 * otherwise lets answer() dispatch on the path. The Served result says whether the connection goes
 * on, closes, or is owed its reply by another thread. Pools, scripts and the log share that mutex;
 * chunk bytes belong to the store, which is called without it.
 */
#include "StorageServiceDoubleImpl.h"

#include "DoubleHttpSession.h"
#include "HandedOverReply.h"

#include "TestCertificates.h"

#include "ui_api/json/JsonText.h"
#include "utils/CryptoUtils.h"
#include "utils/RegistrySettings.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <sys/socket.h>
#include <tuple>

namespace zarv::test {

namespace {

using Poco::Net::HTTPResponse;

// The pool key as the service hands it out.
ScriptedReply keyReply(const std::vector<unsigned char>& key) {
    // Line breaks, where the encoder puts them in, are taken out so that the key goes as one run
    // of hex digits.
    std::string hex = hexEncode(key);
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    return ScriptedReply::withBody(200, "application/binhex", hex);
}

std::vector<unsigned char> randomBytes(std::size_t count) {
    std::random_device source;
    std::vector<unsigned char> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(source());
    return bytes;
}

// The path's segments, empty ones left out.
std::vector<std::string> segmentsOf(const std::string& uri) {
    // "/vrapi//storage/a/b/" gives the four segments vrapi, storage, a and b. A query is not cut
    // off: it stays in the text that is split.
    Poco::StringTokenizer tokens(uri, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {tokens.begin(), tokens.end()};
}

// The chunk a request names, with its X-Type; none when the type is no number.
std::optional<DoubleChunkStore::Key> chunkKeyOf(const std::vector<std::string>& segments,
                                                const Poco::Net::HTTPServerRequest& request) {
    std::int32_t type = 0;
    try {
        // A missing header counts as type 0. stoi reads the leading number, so "12x" is 12, while
        // text without one or a number beyond int throws.
        type = std::stoi(request.get("X-Type", "0"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Needs four segments, which the callers check first. The pool id goes through VaultRingID and
    // back, as in chunk() and storeChunk(), so that requests and test calls form keys alike.
    return std::make_tuple(VaultRingID(segments[2]).toString(), segments[3], type);
}

// The chunk a PUT with a body of known length stores.
std::optional<DoubleChunkStore::Key> chunkPutKey(const Poco::Net::HTTPServerRequest& request) {
    // Decided from the head alone, before the body is read. A PUT without a declared length gets
    // no key here, hence no stage, and its body is gathered in memory.
    const std::vector<std::string> segments = segmentsOf(request.getURI());
    if (request.getMethod() != "PUT" || !request.hasContentLength() || segments.size() != 4 || segments[0] != "vrapi" ||
        segments[1] != "storage")
        return std::nullopt;
    return chunkKeyOf(segments, request);
}

// The body: written to `staged` a block at a time when there is one (the
// text returned then keeps only its first `keep` bytes), else whole into the
// text. size counts its bytes; complete is false when the connection ended
// before the declared length.
std::string readBody(Poco::Net::HTTPServerRequest& request, StagedBytes* staged, std::size_t keep,
                     std::size_t& size, bool& complete) {
    std::istream& in = request.stream();
    const bool sized = request.hasContentLength();
    const auto declared = sized ? static_cast<std::size_t>(request.getContentLength64()) : 0;
    std::string text;
    size = 0;
    // Known length and no stage: the text is sized once and filled in place. A short read leaves
    // the stream failed, so the next one gets 0 bytes and ends the loop; the text is then cut to
    // what came.
    if (!staged && sized) {
        text.resize(declared);
        while (size < declared) {
            in.read(text.data() + size, static_cast<std::streamsize>(declared - size));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0)
                break;
            size += got;
        }
        text.resize(size);
        complete = size == declared;
        return text;
    }
    std::optional<TransferBlock> block; // taken when `staged` offers no room of its own
    for (;;) {
        // Never asks for more than is left of the declared length; at the end this is 0 and the
        // loop stops without another read.
        const std::size_t wanted = sized ? std::min(TransferBlock::kLargest, declared - size) : TransferBlock::kLargest;
        if (wanted == 0)
            break;
        char* into = staged ? staged->room(wanted) : nullptr;
        // Without room from the stage the bytes go through a block, made once and used again for
        // each turn. This also serves a stage that failed, whose bytes must still be read off the
        // connection.
        if (!into)
            into = (block ? *block : block.emplace(sized ? declared : TransferBlock::kLargest)).data();
        in.read(into, static_cast<std::streamsize>(wanted));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        // Called also when the bytes already lie in the stage's own room: it then gets back the
        // pointer that room() gave.
        if (staged)
            staged->append(into, got);
        // With a stage and keep 10, reads of 8 and 8 bytes add 8 and then 2 to the text, while
        // size still counts 16. With keep 0 nothing is added.
        if (!staged || text.size() < keep)
            text.append(into, staged ? std::min(got, keep - text.size()) : got);
        size += got;
    }
    // Without a declared length there is nothing to compare with, so the end of the stream counts
    // as the end of the body.
    complete = !sized || size == declared;
    return text;
}

const std::string kJson = "application/json";

} // namespace

namespace {

// Hands a PUT's body on to where the store stages it; once a write failed
// (a full disk) the rest of the body is read and dropped, and why it failed
// kept, so that the PUT gets its answer on a connection still in step.
class GuardedStage : public StagedBytes {
public:
    explicit GuardedStage(std::unique_ptr<StagedBytes> staged) : staged_(std::move(staged)) {}
    // For a store that refused from the start: there is no stage behind it, so staged_ stays null.
    explicit GuardedStage(std::string failure) : failure_(std::move(failure)) {}

    // failure_ is looked at first, as staged_ may be null when it is set.
    char* room(std::size_t size) override { return failure_ ? nullptr : staged_->room(size); }
    void append(const char* data, std::size_t size) override {
        if (failure_)
            return;
        try {
            // Only a file error is kept for the reply; any other exception goes on to the caller
            // of readBody().
            staged_->append(data, size);
        } catch (const Poco::FileException& e) {
            failure_ = e.message();
        }
    }
    const std::optional<std::string>& failure() const { return failure_; }
    // Leaves this object without a stage, so no room() or append() may follow.
    std::unique_ptr<StagedBytes> take() { return std::move(staged_); }

private:
    std::unique_ptr<StagedBytes> staged_;
    std::optional<std::string> failure_;
};

// Where a PUT's body goes: the store's stage when it gives one; why the
// store cannot take it when that fails already.
std::unique_ptr<GuardedStage> stageFor(DoubleChunkStore& store, const DoubleChunkStore::Key& key, std::size_t size) {
    // Null when the store offers no stage; the body is then read whole into memory. A refusal
    // comes back as a stage that has already failed, so the body is still read before the 507 goes
    // out.
    try {
        std::unique_ptr<StagedBytes> staged = store.stage(key, size);
        return staged ? std::make_unique<GuardedStage>(std::move(staged)) : nullptr;
    } catch (const Poco::FileException& e) {
        return std::make_unique<GuardedStage>(e.message());
    }
}

} // namespace

StorageServiceDouble::Impl::Impl(Transport transport, std::uint16_t listenPort, bool listening)
    : transport(transport) {
    // An empty list from the start, so that the document has the member even while there is no
    // pool.
    status["vaultrings"] = Json::Value(Json::arrayValue);
    sessionParams = new Poco::Net::HTTPServerParams;
    sessionParams->setKeepAlive(true);
    // 0 sets no limit to the requests on one connection.
    sessionParams->setMaxKeepAliveRequests(0);
    sessionParams->setKeepAliveTimeout(Poco::Timespan(120, 0));
    sessionParams->setTimeout(Poco::Timespan(120, 0));
    // The callback holds `this`, so the listener must be gone before the members that serve()
    // uses; the destructor resets it for that reason.
    listener_ = std::make_unique<DoubleListener>(
        [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
               const std::shared_ptr<Connection>& connection) { return serve(request, response, connection); },
        sessionParams);

    // Left out when a folder is to be set up first; listen() is then called by that constructor.
    if (listening)
        listen(listenPort);
}

void StorageServiceDouble::Impl::listen(std::uint16_t listenPort) {
    {
        // An earlier shutdownConnections(false) left this set, so listening again has to clear it.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    const Poco::Net::SocketAddress address("127.0.0.1", listenPort);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    // The agents of a whole machine may connect at once.
    constexpr int kBacklog = 1024;
    if (transport == Transport::Https)
        socket = std::make_unique<Poco::Net::SecureServerSocket>(address, kBacklog,
                                                                 sharedTestAuthority().serverContext());
    else
        socket = std::make_unique<Poco::Net::ServerSocket>(address, kBacklog);
    // Port 0 lets the system choose, so the real number is read back from the bound socket.
    // resumeListening() passes it in again and gets the same port.
    port = socket->address().port();
    listener_->listen(std::move(socket));
}

StorageServiceDouble::Impl::~Impl() {
    // The order matters: requests held in serve() are let go first, since their threads would
    // otherwise wait on; then no new connection is taken, the open ones are closed, and the
    // listener goes while the mutex and maps it uses still exist.
    releaseReplies("PUT");
    releaseReplies("DELETE");
    stopListening();
    shutdownConnections(false);
    listener_.reset();
}

void StorageServiceDouble::Impl::stopListening() {
    listener_->stopListening();
}

void StorageServiceDouble::Impl::shutdownConnections(bool idleOnly) {
    // Closing only the idle connections leaves `stopping` alone, so status polls in progress carry
    // on.
    if (!idleOnly) {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        statusChanged.notify_all(); // held status polls end now
    }
    // Called after the mutex is given up, as requests being served take it themselves.
    listener_->closeConnections(idleOnly);
}

StorageServiceDouble::Impl::Served StorageServiceDouble::Impl::serve(Poco::Net::HTTPServerRequest& request,
                                                                     Poco::Net::HTTPServerResponse& response,
                                                                     const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<DoubleChunkStore> store;
    bool keepBody = true;
    {
        // The store is taken once, as a shared pointer: the body is staged in and kept by the same
        // store even if another one is set meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        store = chunks;
        keepBody = logging;
    }
    // A chunk's bytes go straight to their place in the store when it gives one.
    const std::optional<DoubleChunkStore::Key> putKey = chunkPutKey(request);
    // Made before the mutex is taken again, so that neither opening the stage nor a slow body
    // holds up other requests.
    std::unique_ptr<GuardedStage> staged =
        putKey ? stageFor(*store, *putKey, static_cast<std::size_t>(request.getContentLength64())) : nullptr;
    bool complete = true;
    std::size_t size = 0;
    // The limit matters only for a staged body, whose text is needed for the log alone. An
    // unstaged body is always read whole, since answer() works from it.
    std::string body = readBody(request, staged.get(), keepBody ? kRecordedBodyLimit : 0, size, complete);
    std::optional<ScriptedReply> scripted;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (logging) {
            RecordedRequest recorded = recordedHead(request);
            recorded.body = body.substr(0, kRecordedBodyLimit);
            recorded.bodySize = size;
            log.push_back(std::move(recorded));
        }
        // A request whose client went away mid-body is logged, never answered or kept.
        if (!complete)
            return Served::Close;
        // Taken by whichever request comes next, whatever its method, in the order the replies
        // were scripted.
        if (!script.empty()) {
            scripted = script.front();
            script.pop_front();
        }
        const std::string& method = request.getMethod();
        // The wait gives up the mutex, so other requests go on meanwhile. heldRequests counts
        // those waiting at this moment and is what waitForHeld() looks at.
        if (heldMethods.count(method)) {
            ++heldRequests[method];
            heldChanged.notify_all();
            heldChanged.wait(lock, [&] { return !heldMethods.count(method); });
            --heldRequests[method];
        }
        // Counted after the hold, so requests that were held are numbered in the order they go on,
        // not in the order they arrived.
        const auto planned = methodScript.find(std::make_pair(method, ++seenByMethod[method]));
        if (planned != methodScript.end()) {
            scripted = planned->second;
            methodScript.erase(planned);
        }
        // Compared with the URI as sent, character for character. When several scripts match one
        // request, this one wins over the method's, and that one over the general queue; the ones
        // passed over are used up all the same.
        const auto byURI = method == "GET" ? getScript.find(request.getURI()) : getScript.end();
        if (byURI != getScript.end()) {
            scripted = byURI->second;
            getScript.erase(byURI);
        }
    }
    // A scripted reply replaces the work: a PUT answered this way never reaches the store's
    // hold(), and its stage is dropped on return.
    if (scripted) {
        if (scripted->action == ScriptedReply::Action::CloseBeforeReply)
            return Served::Close;
        sendReply(response, *scripted);
        return Served::Next;
    }
    // Comes after the scripts, so a scripted reply is sent even when the disk was full.
    if (staged && staged->failure()) {
        sendError(response, 507, "insufficient storage", *staged->failure());
        return Served::Next;
    }
    try {
        // Text and stage are given away here; the catch below must not use them.
        return answer(request, response, std::move(body), staged ? staged->take() : nullptr, store, connection);
    } catch (const Poco::FileException& e) {
        // A change that could not be written (a full disk): answered when
        // nothing of the reply went yet.
        if (response.sent())
            return Served::Close;
        sendError(response, 507, "insufficient storage", e.message());
        return Served::Next;
    }
}

std::ostream& StorageServiceDouble::Impl::beginBody(Poco::Net::HTTPServerResponse& response, int status,
                                                    const std::string& contentType, std::size_t size) {
    // The head goes out with send(), so the caller must then write exactly `size` bytes: the
    // client finds the next reply by that length.
    response.setStatus(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType(contentType);
    response.setContentLength64(static_cast<Poco::Int64>(size));
    return response.send();
}

void StorageServiceDouble::Impl::sendBytes(Poco::Net::HTTPServerResponse& response, int status,
                                           const std::string& contentType, const std::string& body) {
    std::ostream& out = beginBody(response, status, contentType, body.size());
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
}

void StorageServiceDouble::Impl::sendError(Poco::Net::HTTPServerResponse& response, int status,
                                           const std::string& description,
                                           const std::optional<std::string>& extended) {
    sendReply(response, ScriptedReply::jsonError(status, description, extended));
}

StorageServiceDouble::Impl::Served StorageServiceDouble::Impl::answer(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, std::string body,
    std::unique_ptr<StagedBytes> staged, const std::shared_ptr<DoubleChunkStore>& store,
    const std::shared_ptr<Connection>& connection) {
    const std::vector<std::string> segments = segmentsOf(request.getURI());
    // Each of the two returns true once it has replied; the next is asked only if the one before
    // did not know the path.
    if (answerMaintenance(segments, request, response) || answerStatusAndSharing(segments, request, response, body))
        return Served::Next;
    // Passes on the result of answerChunk(), since a chunk PUT may end as Owed; the other paths
    // have replied by the time they return.
    if (segments.size() >= 2 && segments[0] == "vrapi" && segments[1] == "storage")
        return answerChunk(segments, request, response, std::move(body), std::move(staged), *store, connection);
    if (segments.size() >= 2 && segments[0] == "vrapi" && segments[1] == "vaultrings")
        answerVaultrings(segments, request, response, body);
    else if (segments.size() >= 2 && segments[0] == "vrapi" &&
             (segments[1] == "machines" || segments[1] == "storagenodes"))
        sendBytes(response, 200, "application/json", "{}");
    else
        sendError(response, 404, "unknown request", request.getURI());
    return Served::Next;
}

StorageServiceDouble::Impl::Served StorageServiceDouble::Impl::answerChunk(
    const std::vector<std::string>& segments, Poco::Net::HTTPServerRequest& request,
    Poco::Net::HTTPServerResponse& response, std::string body, std::unique_ptr<StagedBytes> staged,
    DoubleChunkStore& store, const std::shared_ptr<Connection>& connection) {
    // chunkPutKey() asks for four segments too, so a request turned away here never had a stage.
    if (segments.size() != 4) {
        sendError(response, 404, "unknown request", request.getURI());
        return Served::Next;
    }
    const std::optional<DoubleChunkStore::Key> chunkKey = chunkKeyOf(segments, request);
    if (!chunkKey) {
        sendError(response, 400, "invalid X-Type");
        return Served::Next;
    }
    const DoubleChunkStore::Key& key = *chunkKey;
    const std::string owner = request.get("X-Owner", "");
    const std::string& method = request.getMethod();
    if (method == "PUT") {
        DoubleChunk chunk;
        // With a stage the bytes are already there, and the text is at most the cut copy made for
        // the log.
        if (!staged)
            chunk.bytes = std::move(body);
        chunk.owner = owner;
        chunk.signature = request.get("X-Signature", "");
        chunk.preferredStorageLocations = request.get("X-PreferredStorageLocations", "");
        try {
            // A missing header counts as 0. An unreadable one is refused before anything is handed
            // to the store.
            chunk.replicationCount = std::stoi(request.get("X-ReplicationCount", "0"));
        } catch (const std::exception&) {
            sendError(response, 400, "invalid X-ReplicationCount");
            return Served::Next;
        }
        // On a connection kept open no thread waits for the PUT's sync
        // round: the round's thread replies.
        if (connection && response.getKeepAlive()) {
            // The reply is made through a callback because it owes an answer from its
            // construction: one made beforehand and dropped when the store throws would send its
            // 507 next to the one from serve(). The lambda refers to locals, so it may be called
            // only before holdThen() returns.
            store.holdThen(key, std::move(chunk), std::move(staged),
                           [&] { return std::make_unique<HandedOverReply>(connection, response); });
            // From here the reply belongs to another thread, and nothing may be written to this
            // response.
            return Served::Owed;
        }
        // Taken when the connection is to close or there is none to hand over. A FileException
        // from here is answered in serve(), as nothing of the reply has gone yet.
        store.hold(key, std::move(chunk), std::move(staged));
        sendReply(response, ScriptedReply());
    } else if (method == "GET") {
        // Set by the first callback, which gets the size and sends the head; the second then
        // writes the pieces through it. For a chunk not found nothing was sent, so the 404 can
        // still go.
        std::ostream* out = nullptr;
        const bool found = store.readBytes(
            key, [&](std::size_t size) { out = &beginBody(response, 200, "application/octet-stream", size); },
            [&](const char* data, std::size_t size) { out->write(data, static_cast<std::streamsize>(size)); });
        if (!found) {
            sendError(response, 404, "chunk not found", segments[3]);
            return Served::Next;
        }
        out->flush();
    } else if (method == "DELETE") {
        // Only NotHolder is refused; the other results get the same plain reply as a PUT.
        if (store.release(key, owner, request.get("X-Signature", "")) == DoubleChunkStore::Release::NotHolder) {
            sendError(response, 403, "not the owner of the chunk", segments[3]);
            return Served::Next;
        }
        sendReply(response, ScriptedReply());
    } else {
        sendError(response, 405, "method not allowed", method);
    }
    return Served::Next;
}

namespace {

// What clients see of a pool: the password and the key are left out, and the key is handed out by
// the cipher request alone.
Json::Value poolDocument(const DoublePool& pool) {
    Json::Value entry(Json::objectValue);
    entry["ID"] = pool.id.toString();
    entry["name"] = pool.name;
    entry["joined"] = pool.joined;
    entry["enabled"] = pool.enabled;
    return entry;
}

} // namespace

void StorageServiceDouble::Impl::answerVaultrings(const std::vector<std::string>& segments,
                                                  Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response, const std::string& body) {
    const std::string& method = request.getMethod();
    if (segments.size() == 2 && method == "GET") {
        Json::Value list(Json::arrayValue);
        {
            // The list is built under the lock and sent after it, so that a slow client holds up
            // nobody. poolOrder gives the order in which pools were added; its ids are all in
            // poolsById, since both change together.
            std::lock_guard<std::mutex> lock(mutex);
            for (const VaultRingID& id : poolOrder) {
                list.append(poolDocument(poolsById.at(id)));
            }
        }
        sendReply(response, ScriptedReply::withBody(200, kJson, list.toStyledString()));
        return;
    }

    if (segments.size() == 2 && method == "POST") {
        Json::Value document;
        std::string errors;
        // Both objects must be there, although only the vaultring is read below.
        if (!json::parseJsonText(body, document, errors) || !document.isObject() ||
            !document["vaultring"].isObject() || !document["useraccount"].isObject()) {
            sendError(response, 400, "invalid pool creation request");
            return;
        }
        Json::Value& vaultring = document["vaultring"];
        DoublePool pool;
        // An ID that is missing or null gets a fresh random one; a given ID is kept, so a client
        // can choose it.
        pool.id = VaultRingID(vaultring.get("ID", "").asString());
        if (pool.id.isNull())
            pool.id = VaultRingID(createRandomUuidString());
        pool.name = vaultring.get("name", "").asString();
        pool.password = vaultring.get("password", "").asString();
        // 32 bytes, the key length of the AES-256 cipher that chunkCipher() makes.
        pool.key = randomBytes(32);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Creating a pool again under the same ID replaces it, key included, but keeps its
            // place, so that the list never shows it twice.
            if (!poolsById.count(pool.id))
                poolOrder.push_back(pool.id);
            poolsById[pool.id] = pool;
            poolsChanged();
        }
        // The reply is the client's own document with the ID filled in, which is how it learns a
        // generated one.
        vaultring["ID"] = pool.id.toString();
        sendReply(response, ScriptedReply::withBody(200, kJson, document.toStyledString()));
        return;
    }

    if (segments.size() != 4) {
        sendError(response, 404, "unknown request", request.getURI());
        return;
    }
    // A copy, so that the checks and replies below need no lock.
    std::optional<DoublePool> pool;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = poolsById.find(VaultRingID(segments[2]));
        if (found != poolsById.end())
            pool = found->second;
    }
    if (!pool) {
        sendError(response, 404, "unknown vaultring", segments[2]);
        return;
    }
    if (segments[3] == "login" && method == "POST") {
        Json::Value document;
        std::string errors;
        // A password that is missing or no string is a bad request (400); only a wrong one gives
        // 401.
        if (!json::parseJsonText(body, document, errors) || !document.isObject() ||
            !document["password"].isString()) {
            sendError(response, 400, "invalid login request");
        } else if (document["password"].asString() != pool->password) {
            sendError(response, 401, "invalid password");
        } else {
            sendReply(response, ScriptedReply());
        }
    } else if (segments[3] == "cipher" && method == "GET") {
        sendReply(response, keyReply(pool->key));
    } else if (method == "POST" && (segments[3] == "join" || segments[3] == "unjoin" || segments[3] == "enable" ||
                                    segments[3] == "disable")) {
        Json::Value entry(Json::objectValue);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Changes the pool in the map, not the copy from above: writing that copy back could
            // undo what another request changed between the two locks.
            DoublePool& kept = poolsById[pool->id];
            if (segments[3] == "join" || segments[3] == "unjoin")
                kept.joined = segments[3] == "join";
            else
                kept.enabled = segments[3] == "enable";
            // Taken under the same lock as the change, so the reply shows the state this request
            // made.
            entry = poolDocument(kept);
            poolsChanged();
        }
        sendReply(response, ScriptedReply::withBody(200, kJson, entry.toStyledString()));
    } else {
        sendError(response, 404, "unknown request", request.getURI());
    }
}

StorageServiceDouble::StorageServiceDouble(Transport transport, bool publishPort, std::uint16_t port)
    : impl_(std::make_unique<Impl>(transport, port)) {
    // Only now, as the port is known once Impl listens.
    if (publishPort)
        publish();
}

StorageServiceDouble::StorageServiceDouble(Transport transport, bool publishPort, std::uint16_t port,
                                           const std::string& folder, const FolderKeeping& keeping)
    : impl_(std::make_unique<Impl>(transport, port, false)) {
    // The folder is set up before the port opens, so that no request can reach the store the
    // service had before.
    keepInFolder(folder, keeping);
    impl_->listen(port);
    if (publishPort)
        publish();
}

StorageServiceDouble::~StorageServiceDouble() = default;

std::uint16_t StorageServiceDouble::port() const {
    return impl_->port;
}

StorageServiceDouble::Transport StorageServiceDouble::transport() const {
    return impl_->transport;
}

void StorageServiceDouble::publish() const {
    // UseHTTP is 1 for plain HTTP and 0 for HTTPS. If the port cannot be written the second value
    // is not tried, and either failure throws.
    if (!setMachinePortNumber(impl_->port) ||
        !setMachineRegistryWord("UseHTTP", impl_->transport == Transport::Http ? 1 : 0))
        throw Poco::IOException("cannot publish the storage service's port in the machine-wide hive");
}

DoublePool StorageServiceDouble::addPool(const std::string& name, const std::string& password, bool joined,
                                         bool enabled) {
    DoublePool pool;
    pool.id = VaultRingID(createRandomUuidString());
    pool.name = name;
    pool.password = password;
    pool.joined = joined;
    pool.enabled = enabled;
    pool.key = randomBytes(32);
    // The pool returned is a copy, with the ID and key made here; joining or disabling it later
    // does not show in it.
    addPool(pool);
    return pool;
}

void StorageServiceDouble::addPool(const DoublePool& pool) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // As with a creation by request, a known ID is replaced in place and not listed again.
    if (!impl_->poolsById.count(pool.id))
        impl_->poolOrder.push_back(pool.id);
    impl_->poolsById[pool.id] = pool;
    impl_->poolsChanged();
}

// Gives a copy of the pool as it is now, or none for an unknown id.
std::optional<DoublePool> StorageServiceDouble::pool(const VaultRingID& id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto found = impl_->poolsById.find(id);
    if (found == impl_->poolsById.end())
        return std::nullopt;
    return found->second;
}

Poco::Crypto::Cipher::Ptr StorageServiceDouble::chunkCipher(const VaultRingID& id, const std::string& dhtID) const {
    const std::optional<DoublePool> found = pool(id);
    // The chunk's id doubles as the source of the IV: an id of 40 hex digits decodes to 20 bytes,
    // of which the first 16 are used. An id with fewer than 32 digits is too short and throws, as
    // does an unknown pool.
    std::vector<unsigned char> iv;
    if (!found || !hexDecode(dhtID, iv) || iv.size() < 16)
        throw Poco::NotFoundException("no pool key or chunk id", id.toString() + " " + dhtID);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey("aes-256-cbc", found->key, {iv.begin(), iv.begin() + 16}));
}

ScriptedReply StorageServiceDouble::poolKeyReply(const VaultRingID& id) const {
    const std::optional<DoublePool> found = pool(id);
    if (!found)
        throw Poco::NotFoundException("no such pool", id.toString());
    // The same reply that a cipher request for this pool gets, for a test that wants to script it.
    return keyReply(found->key);
}

std::vector<DoublePool> StorageServiceDouble::pools() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<DoublePool> result;
    for (const VaultRingID& id : impl_->poolOrder)
        result.push_back(impl_->poolsById.at(id));
    return result;
}

std::optional<DoubleChunk> StorageServiceDouble::chunk(const VaultRingID& pool, const std::string& dhtID,
                                                       std::int32_t type) const {
    // The type is part of the key: the same id stored under another type is another chunk.
    const auto found = impl_->chunkStore()->find(std::make_tuple(pool.toString(), dhtID, type));
    if (!found)
        return std::nullopt;
    return *found;
}

void StorageServiceDouble::storeChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type,
                                      const DoubleChunk& chunk) {
    DoubleChunk stored = chunk;
    // A chunk given without holders gets its owner and signature as the only one; holders that
    // were given stay as they are.
    if (stored.holders.empty())
        stored.holders.emplace(chunk.owner, chunk.signature);
    impl_->chunkStore()->put(std::make_tuple(pool.toString(), dhtID, type), stored);
}

bool StorageServiceDouble::dropChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type) {
    return impl_->chunkStore()->drop(std::make_tuple(pool.toString(), dhtID, type));
}

bool StorageServiceDouble::corruptChunk(const VaultRingID& pool, const std::string& dhtID, std::int32_t type) {
    return impl_->chunkStore()->corrupt(std::make_tuple(pool.toString(), dhtID, type));
}

std::size_t StorageServiceDouble::chunkCount() const {
    return impl_->chunkStore()->size();
}

std::vector<RecordedRequest> StorageServiceDouble::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Copied under the lock, so a test can go through it while requests still come in.
    return impl_->log;
}

void StorageServiceDouble::setRequestLogging(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Turning it off keeps what was recorded so far; clearRequests() empties it.
    impl_->logging = enabled;
}

void StorageServiceDouble::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
}

void StorageServiceDouble::scriptReply(const ScriptedReply& reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->script.push_back(reply);
}

void StorageServiceDouble::scriptDeleteReply(std::size_t nth, const ScriptedReply& reply) {
    impl_->scriptMethodReply("DELETE", nth, reply);
}

void StorageServiceDouble::scriptPutReply(std::size_t nth, const ScriptedReply& reply) {
    impl_->scriptMethodReply("PUT", nth, reply);
}

void StorageServiceDouble::scriptChunkGetReply(const VaultRingID& pool, const std::string& dhtID,
                                               const ScriptedReply& reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // One reply for each path: scripting it again before it was fetched replaces the first. The
    // type is not part of the path, so a GET for any type uses it up.
    impl_->getScript["/vrapi/storage/" + pool.toString() + "/" + dhtID] = reply;
}

void StorageServiceDouble::Impl::scriptMethodReply(const std::string& method, std::size_t nth,
                                                   const ScriptedReply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted from now, starting at 1: after three PUTs, nth 2 is filed under 5 and goes to the
    // fifth. A PUT being held is not counted yet, so nth 1 can be the one that waits.
    methodScript[std::make_pair(method, seenByMethod[method] + nth)] = reply;
}

void StorageServiceDouble::closeIdleConnections() {
    impl_->shutdownConnections(true);
}

void StorageServiceDouble::Impl::holdReplies(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex);
    // Applies to requests that reach the check in serve() from now on; one already past it is
    // answered as usual.
    heldMethods.insert(method);
}

void StorageServiceDouble::Impl::releaseReplies(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex);
    heldMethods.erase(method);
    // Wakes everyone, since requests of both methods and the test threads in waitForHeld() wait on
    // this one condition; each checks for itself whether it is meant.
    heldChanged.notify_all();
}

bool StorageServiceDouble::Impl::waitForHeld(const std::string& method, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // True at once when such a request is already held, false when none came within the time.
    return heldChanged.wait_for(lock, timeout, [&] { return heldRequests[method] > 0; });
}

void StorageServiceDouble::holdPutReplies() { impl_->holdReplies("PUT"); }

void StorageServiceDouble::releasePutReplies() { impl_->releaseReplies("PUT"); }

bool StorageServiceDouble::waitForHeldPut(std::chrono::milliseconds timeout) const {
    return impl_->waitForHeld("PUT", timeout);
}

void StorageServiceDouble::holdDeleteReplies() { impl_->holdReplies("DELETE"); }

void StorageServiceDouble::releaseDeleteReplies() { impl_->releaseReplies("DELETE"); }

bool StorageServiceDouble::waitForHeldDelete(std::chrono::milliseconds timeout) const {
    return impl_->waitForHeld("DELETE", timeout);
}

void StorageServiceDouble::stopListening() {
    // Accepting ends first, so that no new connection slips in while the open ones are closed.
    // Held replies are not let go here: that takes releasePutReplies() or releaseDeleteReplies().
    impl_->stopListening();
    impl_->shutdownConnections(false);
}

void StorageServiceDouble::resumeListening() {
    // Uses the port from before, so clients that know it need not be told again; pools, chunks and
    // scripts are left as they were.
    impl_->listen(impl_->port);
}

std::size_t StorageServiceDouble::connectionsAccepted() const {
    return impl_->accepted();
}

} // namespace zarv::test
