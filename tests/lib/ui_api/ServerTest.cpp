// The UI API server: ports, schemes, the owner and host checks, connection threads,
// "/shutdown" and the HTTPS certificate.
#include "UiApiTestSupport.h"

#include "NobodyChild.h"
#include "ui_api/OwnUserConnectionFilter.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include "utils/MachineIdentity.h"

#include <Poco/Crypto/X509Certificate.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

namespace zarv::test {
namespace {

// Runs the UI API server inside the test process and reaches it over real loopback sockets, then
// checks the replies, the trace, the published port and the requests that arrive at the storage
// service. Settings are read from the user registry at a start, so a test writes them before
// `start()` and calls `start()` again to have a changed one taken up. Connections under another
// uid come from `NobodyChild` processes, and those tests skip themselves where the uid cannot be
// switched. What may happen after a reply has gone out, such as the termination or a trace line,
// is awaited with `waitUntil` and not checked at once.
class Server : public UiApiTest {
protected:
    // Starts from 0, which the tests below also take as "nothing published", so a lookup that
    // leaves the variable alone and a withdrawn port read the same.
    static std::uint16_t publishedPort() {
        std::uint16_t port = 0;
        getUserPortNumber(port);
        return port;
    }
    // A port that was free a moment ago.
    static std::uint16_t freePort() {
        // Binding port 0 makes the kernel pick a number. The listener closes on return, which
        // frees the number for the server under test, but nothing reserves it in between.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        return socket.address().port();
    }
};

TEST_F(Server, BindsAFreePortOnLoopbackAndPublishesIt) {
    start();
    const std::uint16_t port = application->api->port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(publishedPort(), port);
    EXPECT_TRUE(trace.hasLine("UI API listening on port " + std::to_string(port)));
    // A path without a route answers 404, which takes a working listener, host check and routing
    // but no session. The other tests use it as their sign of life too.
    EXPECT_EQ(client.request("GET", "/vrapi/nothing").status, 404);
    // Bound to 127.0.0.1 alone: another loopback address finds no listener.
    EXPECT_THROW(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.2", port)), Poco::Net::NetException);
}

TEST_F(Server, BindsTheFixedPortExactly) {
    const std::uint16_t port = freePort();
    // Must come before `start()`, as the server picks its port while it starts.
    ASSERT_TRUE(setUserRegistryWord(kFixedPortNumberValue, port));
    start();
    EXPECT_EQ(application->api->port(), port);
    EXPECT_EQ(publishedPort(), port);
}

TEST_F(Server, AFixedPortHeldByAnotherListenerFailsTheStart) {
    Poco::Net::ServerSocket holder;
    // The two flags allow reuse of the address and of the port. Linux lets two listeners of one
    // user share a port when both ask for port reuse, so the start below fails only as long as the
    // server binds without it.
    holder.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, true);
    holder.listen();
    ASSERT_TRUE(setUserRegistryWord(kFixedPortNumberValue, holder.address().port()));
    // A marker that stands for an earlier published port. A start that fails must leave it alone,
    // which is checked after the throw.
    ASSERT_TRUE(savePortNumber(1234));
    // Built by hand and not through `start()`, so that the exception from `initialize` can be
    // caught right where it is thrown.
    Poco::AutoPtr<UiApiApplication> app(new UiApiApplication({}));
    EXPECT_THROW(app->api->initialize(*app), Poco::Exception);
    EXPECT_EQ(publishedPort(), 1234);
    EXPECT_NO_THROW(app->api->uninitialize()); // nothing to stop
}

// Only an explicit 0 turns HTTPS on: with no value, with 1 and with any other number tried here
// (7) the server speaks plain HTTP.
TEST_F(Server, UseHttpPicksTheScheme) {
    const std::vector<std::pair<std::optional<std::uint16_t>, bool>> cases{
        {std::nullopt, false}, {1, false}, {0, true}, {7, false}};
    for (const auto& [value, https] : cases) {
        // The case without a value writes nothing, so it tests "absent" only while no earlier case
        // has set one. It has to stay first in the list.
        if (value)
            ASSERT_TRUE(setUserRegistryWord("UseHTTP", *value));
        start();
        EXPECT_TRUE(trace.hasLine(https ? "UI API configured to use HTTPS" : "UI API configured to use HTTP"));
        EXPECT_EQ(client.https(), https);
        EXPECT_EQ(client.request("GET", "/vrapi/nothing").status, 404);
        // The other scheme gets no reply.
        EXPECT_ANY_THROW(UiApiClient(client.port(), !https).request("GET", "/vrapi/nothing"));
    }
}

// Plain copies of what the test compares, so they stay valid after the TLS session and its
// certificate object are gone.
struct PeerCertificate {
    std::string subject, issuer;
    // An OpenSSL NID, to be compared with the `NID_` constants.
    int signature = 0;
    int bits = 0;
    // True only if the basic constraints extension is present, marked critical and says CA; a lack
    // of any of the three gives false.
    bool caCritical = false;
    int days = 0;
    // The whole certificate in its binary encoding, so that two certificates can be compared byte
    // for byte.
    std::string der;
};

// Makes one HTTPS request to the port and takes the certificate apart that the server showed in
// the handshake. The reply itself does not matter.
PeerCertificate peerCertificate(std::uint16_t port) {
    Poco::Net::Context::Params params;
    // No CA known to this client signed the certificate, so a verifying client would break off the
    // handshake before there was anything to look at.
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = false;
    Poco::Net::HTTPSClientSession session("127.0.0.1", port,
                                          new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params));
    Poco::Net::HTTPRequest request("GET", "/vrapi/nothing", Poco::Net::HTTPMessage::HTTP_1_1);
    // The session connects and shakes hands on its first request, so the server's certificate can
    // be asked for only after this.
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    const Poco::Crypto::X509Certificate certificate = session.serverCertificate();
    // Borrowed from `certificate`, which owns it and lives to the end of the function.
    const X509* x509 = certificate.certificate();
    PeerCertificate peer;
    peer.subject = certificate.commonName();
    peer.issuer = certificate.issuerName(Poco::Crypto::X509Certificate::NID_COMMON_NAME);
    peer.signature = X509_get_signature_nid(x509);
    peer.bits = EVP_PKEY_bits(X509_get0_pubkey(x509));
    // The search starts at -1 to include the first extension. An absent one gives a negative
    // index, and the `index >= 0` test below then keeps it from being used.
    const int index = X509_get_ext_by_NID(x509, NID_basic_constraints, -1);
    peer.caCritical = index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x509, index)) == 1 &&
                      (X509_get_extension_flags(const_cast<X509*>(x509)) & EXFLAG_CA);
    int days = 0, seconds = 0;
    // Gives the span from start to end of validity as whole days plus left-over seconds; the
    // seconds are dropped, so only full days count.
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509));
    peer.days = days;
    unsigned char* der = nullptr;
    // With a null `der` OpenSSL allocates the buffer itself and stores its address there, so it
    // has to be released with `OPENSSL_free` after the copy.
    const int length = i2d_X509(const_cast<X509*>(x509), &der);
    peer.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return peer;
}

TEST_F(Server, HttpsServesAFreshSelfSignedCertificateAtEveryStart) {
    ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
    start();
    const PeerCertificate first = peerCertificate(application->api->port());
    EXPECT_EQ(first.subject, getMachineID().toString());
    EXPECT_EQ(first.issuer, "vaultring");
    EXPECT_EQ(first.signature, NID_sha256WithRSAEncryption);
    EXPECT_EQ(first.bits, 2048);
    EXPECT_TRUE(first.caCritical);
    EXPECT_EQ(first.days, 3650);

    // The fields checked above are the same for every start, so only the full encoding can show
    // that the second certificate is a new one.
    start();
    EXPECT_NE(peerCertificate(application->api->port()).der, first.der);
}

// Three request lines, each with four accepted and four refused hosts, give 24 cases, and the one
// without a Host header makes 25. The host check must come out the same for an unknown path, for
// "/shutdown" and for a PUT.
TEST_F(Server, RefusesRequestsForAnotherHost) {
    start();
    const std::uint16_t port = application->api->port();
    const std::string p = std::to_string(port);
    struct Case {
        std::string requestLine;
        // Without a value the header line is left out; an empty string sends the header with
        // nothing in it. Both are refused and traced with an empty host.
        std::optional<std::string> host;
        bool accepted;
    };
    std::vector<Case> cases;
    for (const std::string& line : {"GET /vrapi/nothing HTTP/1.1", "GET /shutdown HTTP/1.1", "PUT /vrapi/status HTTP/1.1"}) {
        for (const std::string& host : {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, std::string("127.0.0.1")})
            cases.push_back({line, host, true});
        for (const std::string& host :
             {"attacker.example:" + p, "127.0.0.1:" + std::to_string(port + 1), std::string(""), "[::1]:" + p})
            cases.push_back({line, host, false});
    }
    // HTTP/1.0 does not demand a Host header, so this is a well-formed request without one. It is
    // refused all the same.
    cases.push_back({"GET /vrapi/nothing HTTP/1.0", std::nullopt, false});
    for (const Case& c : cases) {
        trace.attach();
        std::string text = c.requestLine + "\r\n";
        if (c.host)
            text += "Host: " + *c.host + "\r\n";
        // Asks the server to end the connection after its reply, so the raw reader has a definite
        // end to read up to.
        text += "Connection: close\r\n\r\n";
        const std::string reply = client.sendRaw(text);
        const std::string label = c.requestLine + " Host " + c.host.value_or("(none)");
        // Only 421 tells refusal from acceptance. An accepted request may end in any other status,
        // for example 404 for the unknown path.
        EXPECT_EQ(reply.find(" 421 ") != std::string::npos, !c.accepted) << label << "\n" << reply;
        if (!c.accepted) {
            EXPECT_TRUE(trace.hasLine("request refused - Host: " + c.host.value_or(""))) << label;
            EXPECT_NE(reply.find("Content-Length: 0"), std::string::npos) << label;
        }
        // Holds for accepted and refused requests alike: without these headers a browser does not
        // let a page of another origin read the reply.
        EXPECT_EQ(reply.find("Access-Control"), std::string::npos) << label;
    }
    // Some of the accepted requests were for "/shutdown", but they carried no session token, so
    // the agent must still be running.
    EXPECT_EQ(terminations, 0);
}

// A gate the test route waits at until the test lets requests through.
class Gate {
public:
    // Reports the arrival, then blocks until a release is there and uses it up. The wait gives the
    // mutex back, so further threads can enter meanwhile.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // Releases are counted, so one given before this thread gets here is not lost, and a
        // wake-up without a release just waits on.
        changed_.wait(lock, [&] { return released_ > 0; });
        // One release lets one thread through: after `release(1)` with 16 waiting all of them
        // wake, the first takes the count from 1 to 0 and the other 15 go back to waiting.
        --released_;
    }
    // Returns true as soon as at least `count` threads have ever entered, false when the limit
    // runs out first. Threads that have left still count.
    bool waitForEntered(int count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
    }
    void release(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ += count;
        // The route threads and the test wait on the same variable, so waking a single waiter
        // could pick one whose condition has not changed.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Only grows: arrivals so far, not threads now inside.
    int entered_ = 0;
    // Releases given but not yet taken.
    int released_ = 0;
};

TEST_F(Server, SixteenConnectionThreadsServeAndASeventeenthWaits) {
    // The route keeps a reference to this gate. All replies are collected at the end of the test,
    // so no request still waits in it when it goes out of scope.
    Gate gate;
    start({testRoute("hold", [&gate](HTTPServerRequest&, HTTPServerResponse& response) {
        gate.enterAndWait();
        zarv::BaseRequestHandler::sendOk(response);
    })});
    // `std::launch::async` below gives each request a thread of its own. A deferred one would not
    // run before `get()`, and the gate would wait for it in vain.
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 17; ++i)
        replies.push_back(std::async(std::launch::async, [this] { return client.request("GET", "/vrapi/test/hold").status; }));
    ASSERT_TRUE(gate.waitForEntered(16, std::chrono::seconds(30)));
    // Waits for something that must not happen, so a good run spends the full 300 ms here. All 17
    // requests are on their way by now, with 16 held at the gate.
    EXPECT_FALSE(gate.waitForEntered(17, std::chrono::milliseconds(300)));
    // Frees one thread, which can then take up the waiting connection and brings the number of
    // arrivals to 17.
    gate.release(1);
    EXPECT_TRUE(gate.waitForEntered(17, std::chrono::seconds(30)));
    // Sixteen are still held: 15 of the first group and the seventeenth.
    gate.release(16);
    for (auto& reply : replies)
        EXPECT_EQ(reply.get(), 200);
}

TEST_F(Server, ShutdownWithASessionStopsTheStorageServiceAndTheAgent) {
    start();
    const std::string token = login();
    // `terminations` adds up over the whole test, so the target moves along: 4 after the two
    // methods and two paths, and 5 after the last PUT.
    int expected = 0;
    for (const std::string& method : {"GET", "POST"}) {
        for (const std::string& path : {"/shutdown", "/shutdown/"}) {
            // The login and earlier rounds also talk to the storage service. Exactly one request
            // is expected below, so the list must be empty before each round.
            service.clearRequests();
            trace.attach();
            const UiApiReply reply = client.request(method, path, {authHeader(token)});
            EXPECT_EQ(reply.status, 200) << method << path;
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.header("Connection"), "Close");
            ++expected;
            // The client can have its reply before the handler gets to the termination, so the
            // count is awaited. It stops the test on failure, as later rounds build on the number.
            ASSERT_TRUE(waitUntil([&] { return terminations == expected; })) << method << path;
            const auto requests = service.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].method, "PUT");
            EXPECT_EQ(requests[0].path, "/vrapi/shutdown");
            // The exact list also fixes the order: the storage service is told to stop before the
            // agent ends itself.
            const auto lines = trace.linesStartingWith("uiapi:TerminationHandler::handleRequest: ");
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "uiapi:TerminationHandler::handleRequest: Entry.",
                                 "uiapi:TerminationHandler::handleRequest: calling shutdownCommand.sendRequest.",
                                 "uiapi:TerminationHandler::handleRequest: calling ServerApplication::terminate.",
                                 "uiapi:TerminationHandler::handleRequest: Exit."}));
        }
    }
    // With the storage service gone the command cannot be delivered, yet the caller still gets 200
    // and the agent still terminates.
    service.stopListening();
    EXPECT_EQ(client.request("PUT", "/shutdown", {authHeader(token)}).status, 200);
    EXPECT_TRUE(waitUntil([&] { return terminations == expected + 1; }));
}

TEST_F(Server, AStopWithdrawsThePublishedPortUnlessSomeoneElseRewroteIt) {
    start();
    EXPECT_EQ(client.request("GET", "/shutdown", {authHeader(login())}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }));
    // The shutdown request above only asked for the end; the published port is checked after this
    // call, which takes the server down.
    application->api->uninitialize();
    EXPECT_EQ(publishedPort(), 0);
    start();
    const std::uint16_t port = application->api->port();
    EXPECT_EQ(publishedPort(), port);
    EXPECT_EQ(client.request("GET", "/vrapi/nothing").status, 404);

    // The new number must differ from the server's own port, or the entry would still look like
    // its own and be withdrawn. With port 4321 it becomes 4322, otherwise 4321.
    ASSERT_TRUE(savePortNumber(port == 4321 ? 4322 : 4321));
    const std::uint16_t rewritten = publishedPort();
    application->api->uninitialize();
    EXPECT_EQ(publishedPort(), rewritten);
}

TEST_F(Server, ShutdownWithoutASessionIsRefused) {
    start();
    // A missing token and one that no session holds end in the same empty 401, and neither reaches
    // the storage service.
    for (const HeaderList& headers : {HeaderList{}, HeaderList{authHeader("unknown")}}) {
        const UiApiReply reply = client.request("GET", "/shutdown", headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Server, AnotherLocalUserIsClosedOutBeforeAnyByteIsRead) {
    // An empty reason means that the uid can be switched and the test can run.
    if (const std::string reason = NobodyChild::cannotSwitchReason(); !reason.empty())
        GTEST_SKIP() << reason;
    struct Row {
        std::string method, path;
        bool withToken;
        std::string body;
    };
    // Two rows carry the token of a live session: the connection is judged by the uid behind it,
    // and a valid token does not help.
    const Row rows[] = {
        {"POST", "/vrapi/vaultrings", false, poolCreationBody()},
        {"GET", "/vrapi/status", false, ""},
        {"GET", "/vrapi/vaultrings", false, ""},
        {"GET", "/vrapi/backupplans", true, ""},
        {"GET", "/shutdown", true, ""},
    };
    // Plain HTTP has to come first, as it relies on `UseHTTP` being unset and nothing in the loop
    // takes the value back.
    for (const bool https : {false, true}) {
        if (https)
            ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
        start();
        const std::string token = login();
        for (const Row& row : rows) {
            // `row` refers into the array, so comparing addresses tells whether it is the first
            // row.
            if (https && &row != &rows[0])
                break; // over TLS the first row shows the connection ends before the handshake
            trace.attach();
            // Must follow the login, whose own traffic would otherwise spoil the check for an
            // empty list.
            service.clearRequests();
            const HeaderList headers = row.withToken ? HeaderList{authHeader(token), jsonContent()} : HeaderList{jsonContent()};
            NobodyChild other(NobodyChild::Mode::exchange, client.port(),
                              requestText(client.port(), row.method, row.path, headers, row.body, true));
            const std::string label = row.method + " " + row.path + (https ? " over HTTPS" : "");
            ASSERT_TRUE(other.started()) << label;
            EXPECT_TRUE(other.closedByPeer()) << label;
            // The refusal is a bare close: no status line is sent, not even an error.
            EXPECT_EQ(other.reply(), "") << label;
            // The line is written by the server in its own time, while the child may already have
            // seen the close.
            EXPECT_TRUE(waitUntil([&] { return trace.hasLine("connection refused - uid: 65534"); })) << label;
            EXPECT_TRUE(service.requests().empty()) << label;
            EXPECT_EQ(terminations, 0) << label;
            // The agent's own user is served on.
            EXPECT_EQ(client.request("GET", "/vrapi/nothing").status, 404) << label;
        }
    }
}

TEST(OwnUserFilter, AClientClosedBeforeTheLookupIsUnknownAndRefused) {
    TraceCapture trace;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::atomic<int> admitted{0};
    // The callback stands in for the server behind the filter and counts the sockets passed on to
    // it.
    ui_api::OwnUserConnectionFilter filter([&](const Poco::Net::StreamSocket&) { ++admitted; });
    {
        // The kernel completes a connection as soon as it is in the listen queue, so connecting
        // and accepting on the same thread does not block. This client is still open when it is
        // checked and belongs to the same user, so it is admitted.
        Poco::Net::StreamSocket open(listener.address());
        filter.check(listener.acceptConnection());
        EXPECT_EQ(admitted, 1);
    }
    Poco::Net::StreamSocket closing(listener.address());
    Poco::Net::StreamSocket accepted = listener.acceptConnection();
    // The close has to fall between the accept and the check. By the time of the lookup no open
    // client socket is left to name an owner, and an unknown owner counts as a foreign one.
    closing.close();
    filter.check(accepted);
    EXPECT_TRUE(trace.hasLine("connection refused - uid: unknown"));
    EXPECT_EQ(admitted, 1);
}

TEST_F(Server, ClientsOfAnotherUserThatCloseAtOnceNeverReachAHandler) {
    if (const std::string reason = NobodyChild::cannotSwitchReason(); !reason.empty())
        GTEST_SKIP() << reason;
    // Many children: each connect the full listen queue drops waits a second
    // to retry, and more children keep the acceptor busy meanwhile.
    constexpr int kChildren = 40;
    // 40 children with 300 connections each make 12,000.
    constexpr int kConnectionsEach = 300;
    start();
    // A complete creation request and not an empty connection, so the empty request list at the
    // end carries some weight.
    const std::string creation =
        requestText(client.port(), "POST", "/vrapi/vaultrings", {jsonContent()}, poolCreationBody(), true);
    std::vector<std::future<int>> children;
    for (int i = 0; i < kChildren; ++i)
        children.push_back(std::async(std::launch::async, [&] {
            NobodyChild child(NobodyChild::Mode::sendAndClose, client.port(), creation, kConnectionsEach);
            EXPECT_TRUE(child.started());
            return child.connections();
        }));
    int made = 0;
    // `get()` also waits for the child's thread, so all connections have been made when the sum is
    // complete.
    for (auto& child : children)
        made += child.get();
    // Guards the next check: a child that fell short would lower the number of refusals asked for.
    EXPECT_EQ(made, kChildren * kConnectionsEach);
    // Refused while open (65534) or after the close (unknown): never served.
    const auto refused = [&] { return trace.countStartingWith("connection refused - uid: "); };
    // The refusals lag behind the connects, as the acceptor works through its queue, hence the
    // long limit.
    EXPECT_TRUE(waitUntil([&] { return refused() >= static_cast<std::size_t>(made); }, std::chrono::seconds(60)))
        << refused() << " of " << made;
    // The two known forms must add up to all refusals, so no line with some third uid slipped in.
    EXPECT_EQ(refused(), trace.count("connection refused - uid: 65534") + trace.count("connection refused - uid: unknown"));
    EXPECT_TRUE(service.requests().empty());
    // After the flood the server must still answer its owner.
    EXPECT_EQ(client.request("GET", "/vrapi/nothing").status, 404);
}

TEST_F(Server, AnotherUsersFullSocketTableAndClosedConnectionsDoNotSlowTheOwner) {
    if (const std::string reason = NobodyChild::cannotSwitchReason(); !reason.empty())
        GTEST_SKIP() << reason;
    using Clock = std::chrono::steady_clock;
    // Several holders (each within a descriptor limit of 20,000), each with
    // a listener of its own: the ephemeral ports go round once for each.
    constexpr int kHolders = 3;
    // 3 holders with 9,000 connections of two entries each give 54,000 entries, above the 50,000
    // asserted below. Both ends lie in one process, so each needs about 18,000 descriptors and
    // stays under the limit.
    constexpr int kConnectionsEach = 9000; // two table entries each
    // 20 a second for 20 s, in a burst each second: most are closed before
    // the acceptor gets to them.
    constexpr int kBurst = 20;
    // 20 bursts of 20 make 400 connections over about 20 s, the time that the 100 timed requests
    // take as well.
    constexpr int kBursts = 20;
    constexpr auto kAnswerBound = std::chrono::seconds(2);
    start();
    std::vector<std::unique_ptr<NobodyChild>> holders;
    for (int i = 0; i < kHolders; ++i) {
        // The holders stay in the vector until the test ends, so the table is full during the
        // whole measurement.
        holders.push_back(std::make_unique<NobodyChild>(NobodyChild::Mode::fillTable, 0, "", kConnectionsEach));
        ASSERT_TRUE(holders.back()->started()) << "holder " << i;
    }
    std::ifstream table("/proc/net/tcp");
    // Linux lists one IPv4 TCP socket per line here after one heading line. The stream buffer
    // iterator does not skip white space, so the line ends can be counted.
    const auto entries = std::count(std::istreambuf_iterator<char>(table), std::istreambuf_iterator<char>(), '\n');
    // Without a full table the times measured below would prove nothing.
    ASSERT_GE(entries, 50000);
    auto closing = std::async(std::launch::async, [&] {
        const std::string request = requestText(client.port(), "GET", "/vrapi/nothing", {}, std::nullopt, true);
        int made = 0;
        for (int i = 0; i < kBursts; ++i) {
            const Clock::time_point began = Clock::now();
            made += NobodyChild(NobodyChild::Mode::sendAndClose, client.port(), request, kBurst).connections();
            // Counted from the start of the burst, so the pace stays at one a second however long
            // the burst took, up to a second.
            std::this_thread::sleep_until(began + std::chrono::seconds(1));
        }
        return made;
    });
    std::vector<long long> slow;
    for (int i = 0; i < 100; ++i) {
        // Taken before the connect, so time spent waiting in the listen queue counts as well.
        const Clock::time_point sent = Clock::now();
        RawConnection connection(client.port());
        connection.send(requestText(client.port(), "GET", "/vrapi/nothing", {}, std::nullopt));
        // The limit lies far above the 2 s bound, so a slow reply is measured and not cut off.
        const std::string reply = connection.receiveReply(std::chrono::seconds(30));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404") << "request " << i;
        if (took >= kAnswerBound)
            slow.push_back(took.count());
        // Five requests a second, counted from the send, so 100 of them last about 20 s and
        // overlap the bursts.
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
    }
    EXPECT_EQ(closing.get(), kBurst * kBursts);
    // The message is built only when the check fails, and then `slow` has at least one element for
    // `front()`.
    EXPECT_TRUE(slow.empty()) << slow.size() << " of 100 answered after 2 s or more, the first after " << slow.front()
                              << " ms";
}

// Here `initialize` was never called at all, unlike in the failed start above.
TEST(ServerLifecycle, UninitializeWithoutAServerDoesNothing) {
    Poco::AutoPtr<UIAPISubSystem> api(new UIAPISubSystem);
    EXPECT_NO_THROW(api->uninitialize());
}

} // namespace
} // namespace zarv::test
