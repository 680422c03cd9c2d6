// The relay of UI requests to the storage service, through a small UI-side
// server whose handler runs PassThru as the UI API's relay does.
#include "NetworkTestSupport.h"

#include "network/MaintenanceCommands.h"
#include "network/PassThru.h"
#include "utils/Identifiers.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <condition_variable>

namespace zarv::test {
namespace {

using network::backup::commands::PassThru;

// What the last relay reported. The client may have its reply before the
// handler has recorded this: wait() waits for it.
struct RelayOutcome {
    // Empty until a relay has been recorded, so that "no relay yet" stays distinct from a relay
    // that returned false.
    std::optional<bool> result;
    std::string lastError;
    // True when the relay failed after its response had begun to go out, which leaves no room for
    // an error reply of the handler's own.
    bool sentBeforeError = false;
};

// Carries the outcome from the server's handler thread to the test thread, with mutex_ guarding
// last_. Nothing resets last_, so only the first relay of a test is really waited for: after that
// wait() returns at once with whatever was recorded last.
class RelayOutcomes {
public:
    void record(const RelayOutcome& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = outcome;
        recorded_.notify_all();
    }

    RelayOutcome wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so an outcome recorded earlier isn't missed,
        // and a spurious wakeup doesn't end the wait. After ten seconds the wait gives up and
        // result is still empty, which equals neither true nor false, so the caller's expectation
        // fails instead of the test hanging.
        recorded_.wait_for(lock, std::chrono::seconds(10), [&] { return last_.result.has_value(); });
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable recorded_;
    RelayOutcome last_;
};

class RelayHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RelayHandler(RelayOutcomes& outcomes) : outcomes_(outcomes) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        PassThru relay(request, response);
        const bool result = relay.sendRequest();
        // sent() has to be read before the error reply below: sendBuffer() would turn it true and
        // every failure would look like one in mid-reply.
        outcomes_.record(RelayOutcome{result, relay.lastError, !result && response.sent()});
        // A response can be started only once. If the relay has already sent the header, the
        // status can no longer become 500, and the client just sees the reply break off.
        if (!result && !response.sent()) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            response.setContentType("text/plain");
            response.sendBuffer(relay.lastError.data(), relay.lastError.size());
        }
    }

private:
    RelayOutcomes& outcomes_;
};

class RelayHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit RelayHandlerFactory(RelayOutcomes& outcomes) : outcomes_(outcomes) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The server deletes the handler after its request. The handler keeps only a reference to
        // the outcomes, which therefore have to outlive the server.
        return new RelayHandler(outcomes_);
    }

private:
    RelayOutcomes& outcomes_;
};

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names without regard to case and returns the first match. An absent header gives an
    // empty string, the same as a header with an empty value.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (Poco::icompare(key, name) == 0)
                return value;
        return {};
    }
};

// Puts a second server in front of the storage-service double. A request travels from send() to
// server_, there through RelayHandler into PassThru, on to the double, and the reply comes back
// the same way, so a test can look at both ends: service->requests() for what was relayed, Reply
// for what the UI got.
class PassThruRelay : public StorageServiceTest {
protected:
    void SetUp() override {
        StorageServiceTest::SetUp();
        // Port 0 lets the system pick a free port; port() reads the chosen one back from the bound
        // socket.
        socket_ = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
        // The server takes ownership of the factory and the parameters, so neither is deleted
        // here.
        server_ = std::make_unique<Poco::Net::HTTPServer>(new RelayHandlerFactory(outcomes), *socket_,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
    }

    // Passing true also aborts requests still in progress. This runs before the fixture's members
    // are destroyed, while the outcomes and the service used by the handlers still exist.
    void TearDown() override { server_->stopAll(true); }

    std::uint16_t port() const { return socket_->address().port(); }

    // Sends one request to the UI-side server and reads the whole reply.
    Reply send(Poco::Net::HTTPRequest& request, const std::string& body = {}) {
        Poco::Net::HTTPClientSession session("127.0.0.1", socket_->address().port());
        session.setKeepAlive(true); // so that the request's own Connection header goes out
        std::ostream& out = session.sendRequest(request);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        Poco::Net::HTTPResponse response;
        // Receiving the response first finishes the request stream, which for a chunked request
        // writes the closing chunk. Without that the server would go on waiting for more body.
        std::istream& in = session.receiveResponse(response);
        Reply reply;
        reply.status = response.getStatus();
        for (const auto& header : response)
            reply.headers.push_back(header);
        Poco::StreamCopier::copyToString(in, reply.body);
        return reply;
    }

    RelayOutcomes outcomes;

private:
    std::unique_ptr<Poco::Net::ServerSocket> socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

// Host is filled in for whichever server a connection goes to, so it says nothing about what the
// relay kept. The other names stay in their order.
std::vector<std::string> withoutHost(std::vector<std::string> names) {
    names.erase(std::remove(names.begin(), names.end(), "Host"), names.end());
    return names;
}

// Headers to keep and headers to drop are interleaved, so the test shows that dropping some leaves
// the order of the rest alone.
TEST_F(PassThruRelay, RelaysTheRequestWithoutTheSessionAndHopByHopHeaders) {
    const std::string body = R"({"plan": "home", "size": 3})";
    Poco::Net::HTTPRequest request("POST", "/vrapi/echo/plans?x=1", Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-VR-Auth", "ui-session-secret");
    // Naming X-Hop here makes that header hop-by-hop too, although its own name is on no standard
    // list. Both it and Connection itself must stop at the relay.
    request.set("Connection", "keep-alive, X-Hop");
    request.add("X-First", "one");
    request.set("X-Hop", "for this hop only");
    request.set("Keep-Alive", "timeout=5");
    request.set("TE", "trailers");
    request.set("Proxy-Authorization", "Basic c2VjcmV0");
    request.add("X-Second", "two");
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    const Reply reply = send(request, body);

    // at(0) throws if the service received nothing, which fails the test instead of reading past
    // the end of an empty list.
    const RecordedRequest relayed = service->requests().at(0);
    EXPECT_EQ("POST", relayed.method);
    EXPECT_EQ("/vrapi/echo/plans?x=1", relayed.path);
    EXPECT_EQ("HTTP/1.1", relayed.version);
    EXPECT_EQ(body, relayed.body);
    // The vectors must match exactly: of the ten headers set above, these four remain, in the
    // order in which they were added.
    EXPECT_EQ((std::vector<std::string>{"X-First", "X-Second", "Content-Type", "Content-Length"}),
              withoutHost(relayed.headerNames()));

    // The service's reply reaches the UI unchanged.
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(body, reply.body);
    EXPECT_EQ("application/json", reply.header("Content-Type"));
    EXPECT_EQ("POST", reply.header("X-Echo-Method"));
    EXPECT_EQ(std::optional<bool>(true), outcomes.wait().result);
}

TEST_F(PassThruRelay, BodiesArriveByteIdentical) {
    const struct {
        const char* name;
        std::size_t size;
        bool chunked;
    } cases[] = {
        {"chunked", 100 * 1000 + 7, true},
        {"16 MiB", 16 * 1024 * 1024, false},
        {"empty PUT", 0, false},
    };
    // Each round starts with an empty request list, so at(0) below is the request of this case.
    // The size doubles as the seed, which gives the two non-empty bodies different contents.
    for (const auto& c : cases) {
        service->clearRequests();
        const std::string body = patternBytes(c.size, static_cast<unsigned>(c.size));
        Poco::Net::HTTPRequest request("PUT", "/vrapi/echo/blob", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("application/octet-stream");
        if (c.chunked)
            request.setChunkedTransferEncoding(true);
        else
            request.setContentLength64(static_cast<Poco::Int64>(c.size));
        const Reply reply = send(request, body);
        EXPECT_EQ(200, reply.status) << c.name;
        // Compared as a bool so that a mismatch prints the size received and not up to 16 MiB of
        // binary data twice.
        EXPECT_TRUE(reply.body == body) << c.name << ": " << reply.body.size() << " bytes back";
        const RecordedRequest relayed = service->requests().at(0);
        EXPECT_EQ(c.size, relayed.bodySize) << c.name;
        // The relay must keep the framing it was given. The chunked case arrives with
        // Transfer-Encoding and no Content-Length, the others the reverse, and the empty PUT must
        // still say "0" and not drop the header.
        EXPECT_EQ(c.chunked ? "chunked" : "", relayed.header("Transfer-Encoding")) << c.name;
        EXPECT_EQ(c.chunked ? "" : std::to_string(c.size), relayed.header("Content-Length")) << c.name;
    }
}

// The relay's result tells whether a reply was carried across, not whether the service liked the
// request: a 404 delivered whole counts as true.
TEST_F(PassThruRelay, ErrorRepliesOfTheServiceAreRelayedAsTheyAre) {
    const std::string document = R"({"description": "no such plan"})";
    service->scriptReply(ScriptedReply::withBody(404, "application/json", document));
    Poco::Net::HTTPRequest request("GET", "/vrapi/echo/missing", Poco::Net::HTTPMessage::HTTP_1_1);
    const Reply reply = send(request);
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(document, reply.body);
    EXPECT_EQ(std::optional<bool>(true), outcomes.wait().result);
}

TEST_F(PassThruRelay, AStoppedServiceFailsBeforeAnythingIsSent) {
    service->stopListening();
    Poco::Net::HTTPRequest request("GET", "/vrapi/echo/anything", Poco::Net::HTTPMessage::HTTP_1_1);
    const Reply reply = send(request);
    const RelayOutcome outcome = outcomes.wait();
    EXPECT_EQ(std::optional<bool>(false), outcome.result);
    EXPECT_FALSE(outcome.sentBeforeError);
    EXPECT_NE(std::string::npos, outcome.lastError.find("Connection refused")) << outcome.lastError;
    EXPECT_EQ(500, reply.status);
    // Nothing had been sent when the connection was refused, so the handler could still answer
    // with a 500 whose body is the relay's own error text.
    EXPECT_EQ(outcome.lastError, reply.body);
}

TEST_F(PassThruRelay, AUIClientThatLeavesEarlyLeavesNoHalfReadConnection) {
    const DoublePool pool = service->addPool("Home", "community");
    const VRIdentifier identity(pool.id, UserID(createRandomUuidString()), MachineID(createRandomUuidString()));
    // The body must be large: a small one could fit into the socket buffers, and the relay would
    // finish without noticing that its client had gone.
    service->scriptReply(ScriptedReply::withBody(200, "application/octet-stream", patternBytes(8 * 1024 * 1024)));
    {
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", port()));
        const std::string request = "GET /vrapi/echo/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        client.sendBytes(request.data(), static_cast<int>(request.size()));
        char start[100];
        int received = 0;
        // One receive may return fewer bytes than asked for, hence the loop. Having 100 bytes in
        // hand proves that the reply had begun before the client closes, which is what
        // sentBeforeError reports below.
        while (received < static_cast<int>(sizeof start)) {
            const int count = client.receiveBytes(start + received, static_cast<int>(sizeof start) - received);
            ASSERT_GT(count, 0);
            received += count;
        }
        client.close();
    }
    const RelayOutcome outcome = outcomes.wait();
    EXPECT_EQ(std::optional<bool>(false), outcome.result);
    EXPECT_TRUE(outcome.sentBeforeError);
    EXPECT_NE(std::string::npos, outcome.lastError.find("UI connection failed")) << outcome.lastError;
    // The service connection still has unread bytes of the large body on it. Back in the pool, it
    // would hand them to the next command as the start of its reply.
    EXPECT_EQ(0u, currentPool()->idleCount());

    // A command that follows must get a clean reply of its own.
    network::backup::commands::GetMachineCount count(identity);
    EXPECT_TRUE(count.sendRequest()) << count.lastError;
}

TEST_F(PassThruRelay, AfterAWholeReplyTheConnectionServesTheNextCommand) {
    const DoublePool pool = service->addPool("Home", "community");
    const VRIdentifier identity(pool.id, UserID(createRandomUuidString()), MachineID(createRandomUuidString()));
    Poco::Net::HTTPRequest request("GET", "/vrapi/echo/small", Poco::Net::HTTPMessage::HTTP_1_1);
    EXPECT_EQ(200, send(request).status);
    // The client can have its reply before the relay returns. Waiting for the outcome makes sure
    // the relay's sendRequest() is over before the session count is read.
    EXPECT_EQ(std::optional<bool>(true), outcomes.wait().result);
    const std::size_t created = currentPool()->sessionsCreated();

    network::backup::commands::GetMachineCount count(identity);
    EXPECT_TRUE(count.sendRequest()) << count.lastError;
    // An unchanged count means that the command ran on a session the pool already had.
    EXPECT_EQ(created, currentPool()->sessionsCreated());
}

} // namespace
} // namespace zarv::test
