// Clients that hold a connection thread without a whole request: each is
// closed by its deadline, and a request behind them is answered meanwhile.
#include "UiApiTestSupport.h"

#include <Poco/StreamCopier.h>

#include <future>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kConnectionThreads = 16;
// One second of deadline plus room for a loaded machine.
constexpr milliseconds kAnswerBound{2000};
constexpr milliseconds kEarliestClose{900};
constexpr milliseconds kLatestClose{2000};
constexpr std::size_t kLargeReply = 4 * 1024 * 1024;

enum class Slowness { silent, idleAfterOneRequest, headByteASecond, bodyByteASecond };

struct SlowResult {
    bool closed = false;
    // From before its connect (or before its request, when idle after one)
    // to the close: never less than the deadline, whatever the load.
    milliseconds heldFor{0};
};

class SlowClients : public UiApiTest {
protected:
    void SetUp() override { startWithTestRoutes(); }

    void startWithTestRoutes() {
        start({testRoute("ok", [](HTTPServerRequest&, HTTPServerResponse& response) {
                   BaseRequestHandler::sendOk(response);
               }),
               testRoute("busy",
                         [](HTTPServerRequest&, HTTPServerResponse& response) {
                             std::this_thread::sleep_for(milliseconds(1500));
                             BaseRequestHandler::sendOk(response);
                         }),
               testRoute("large",
                         [](HTTPServerRequest&, HTTPServerResponse& response) {
                             const std::string body(kLargeReply, 'x');
                             response.sendBuffer(body.data(), body.size());
                         }),
               testRoute("body", [this](HTTPServerRequest& request, HTTPServerResponse& response) {
                   std::string body;
                   Poco::StreamCopier::copyToString(request.stream(), body);
                   if (body.size() == static_cast<std::size_t>(request.getContentLength64()))
                       ++wholeBodies;
                   BaseRequestHandler::sendOk(response);
               })});
    }

    std::string request(const std::string& route, const std::optional<std::string>& body = std::nullopt) const {
        return requestText(client.port(), "POST", "/vrapi/test/" + route, body ? HeaderList{jsonContent()} : HeaderList{},
                           body);
    }

    // Runs on a thread of its own: behaves as `slowness` says until the
    // server closes (or 5 s pass).
    SlowResult beSlow(ByteConnection& connection, Clock::time_point from, Slowness slowness,
                      std::promise<void>& holding) const {
        std::string trickled;
        switch (slowness) {
        case Slowness::silent:
            holding.set_value();
            break;
        case Slowness::idleAfterOneRequest:
            from = Clock::now();
            connection.send(request("ok"));
            EXPECT_EQ(connection.receiveReply().substr(0, 12), "HTTP/1.1 200");
            holding.set_value();
            break;
        case Slowness::headByteASecond:
            trickled = request("ok");
            holding.set_value();
            break;
        case Slowness::bodyByteASecond: {
            const std::string whole = request("body", std::string(64, 'x'));
            const std::size_t bodyAt = whole.find("\r\n\r\n") + 4;
            connection.send(whole.substr(0, bodyAt));
            trickled = whole.substr(bodyAt);
            holding.set_value();
            break;
        }
        }
        for (std::size_t sent = 0; Clock::now() - from < std::chrono::seconds(5); ++sent) {
            if (!trickled.empty() && sent < trickled.size())
                connection.send(trickled.substr(sent, 1));
            connection.receive(milliseconds(trickled.empty() ? 5000 : 1000));
            if (connection.closed())
                break;
        }
        return {connection.closed(), std::chrono::duration_cast<milliseconds>(Clock::now() - from)};
    }

    std::atomic<int> wholeBodies{0};
};

TEST_F(SlowClients, ARequestBehindSlowConnectionsIsAnsweredWithinTwoSeconds) {
    const struct Row {
        const char* label;
        Slowness slowness;
        int count;
        bool tls;
    } rows[] = {
        {"silent", Slowness::silent, kConnectionThreads, false},
        // The second sixteen wait for threads: counted from their acceptance,
        // their deadlines pass with the first sixteen's.
        {"twice as many silent", Slowness::silent, 2 * kConnectionThreads, false},
        {"idle after one request", Slowness::idleAfterOneRequest, kConnectionThreads, false},
        {"a head byte a second", Slowness::headByteASecond, kConnectionThreads, false},
        {"a body byte a second", Slowness::bodyByteASecond, kConnectionThreads, false},
        // Over TLS (the rest of the rows): handshaken on connecting.
        {"over TLS, idle after one request", Slowness::idleAfterOneRequest, 2 * kConnectionThreads, true},
        {"over TLS, a head byte a second", Slowness::headByteASecond, 2 * kConnectionThreads, true},
        {"over TLS, a body byte a second", Slowness::bodyByteASecond, kConnectionThreads, true},
    };
    for (const Row& row : rows) {
        if (row.tls && !client.https()) {
            ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
            startWithTestRoutes();
            ASSERT_TRUE(client.https());
        }
        std::vector<std::unique_ptr<ByteConnection>> connections;
        std::vector<std::promise<void>> holding(row.count);
        std::vector<std::future<SlowResult>> slow;
        for (int i = 0; i < row.count; ++i) {
            const Clock::time_point connecting = Clock::now();
            connections.push_back(connectTo(client.port(), row.tls));
            slow.push_back(std::async(std::launch::async, [this, &row, connecting, connection = connections.back().get(),
                                                           promise = &holding[i]] {
                return beSlow(*connection, connecting, row.slowness, *promise);
            }));
        }
        for (auto& promise : holding)
            promise.get_future().wait();

        const auto other = connectTo(client.port(), row.tls);
        const Clock::time_point sent = Clock::now();
        other->send(request("ok"));
        const std::string reply = other->receiveReply(milliseconds(10000));
        const auto answeredAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << row.label;
        EXPECT_LT(answeredAfter, kAnswerBound) << row.label;

        for (auto& result : slow) {
            const SlowResult held = result.get();
            EXPECT_TRUE(held.closed) << row.label;
            EXPECT_GE(held.heldFor, kEarliestClose) << row.label;
            EXPECT_LE(held.heldFor, kLatestClose) << row.label;
        }
    }
    EXPECT_EQ(wholeBodies, 0);
}

// Far more trickling clients than connection threads and waiting places,
// each reopened when cut: requests of another client keep being answered.
TEST_F(SlowClients, ManyClientsTricklingTheirHeadsHoldUpNoOtherRequest) {
    for (const int count : {50, 120}) {
        std::atomic<bool> done{false};
        std::atomic<int> cut{0};
        std::vector<std::thread> tricklers;
        for (int i = 0; i < count; ++i) {
            tricklers.emplace_back([&] {
                const std::string head = request("ok");
                while (!done) {
                    RawConnection connection(client.port());
                    // Never the last byte: the head is never whole.
                    for (std::size_t sent = 0; !done && sent + 1 < head.size(); ++sent) {
                        connection.send(head.substr(sent, 1));
                        connection.receive(milliseconds(900));
                        if (connection.closed()) {
                            ++cut;
                            break;
                        }
                    }
                }
            });
        }
        std::this_thread::sleep_for(milliseconds(1500));
        for (int i = 0; i < 10; ++i) {
            RawConnection other(client.port());
            const Clock::time_point sent = Clock::now();
            other.send(request("ok"));
            const std::string reply = other.receiveReply(milliseconds(10000));
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << count << " trickling, request " << i;
            EXPECT_LT(Clock::now() - sent, kAnswerBound) << count << " trickling, request " << i;
            std::this_thread::sleep_for(milliseconds(200));
        }
        done = true;
        for (std::thread& trickler : tricklers)
            trickler.join();
        EXPECT_GE(cut, count) << count << " trickling: each cut at its deadline";
    }
}

TEST_F(SlowClients, AClientThatNeverReadsItsRepliesIsClosedAtTheWriteDeadline) {
    // A small receive buffer and pipelined requests for large replies: the
    // server's sends block once the buffers between are full.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(client.port());
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    constexpr int kPipelined = 3;
    std::string requests;
    for (int i = 0; i < kPipelined; ++i)
        requests += request("large");
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    // The write deadline, and room for a loaded machine.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    std::size_t received = 0;
    bool closed = false;
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            closed = got == 0 || errno == ECONNRESET;
            break;
        }
        received += static_cast<std::size_t>(got);
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(received, kPipelined * kLargeReply) << "every reply was sent: the connection waited for the client";
    // Its thread is free again.
    EXPECT_EQ(client.request("GET", "/vrapi/test/ok").status, 200);
}

TEST_F(SlowClients, ARequestQueuedLongerThanItsDeadlineBehindBusyHandlersIsServed) {
    std::vector<std::future<int>> busy;
    for (int i = 0; i < kConnectionThreads; ++i)
        busy.push_back(std::async(std::launch::async, [this] { return client.request("GET", "/vrapi/test/busy").status; }));
    std::this_thread::sleep_for(milliseconds(200));
    RawConnection queued(client.port());
    queued.send(request("ok"));
    EXPECT_EQ(queued.receiveReply(milliseconds(10000)).substr(0, 12), "HTTP/1.1 200");
    for (auto& reply : busy)
        EXPECT_EQ(reply.get(), 200);
}

TEST_F(SlowClients, OverHttpsSilentConnectionsAreClosedBeforeTheirHandshake) {
    ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
    startWithTestRoutes();
    ASSERT_TRUE(client.https());
    std::vector<std::unique_ptr<RawConnection>> silent;
    std::vector<Clock::time_point> connecting;
    for (int i = 0; i < kConnectionThreads; ++i) {
        connecting.push_back(Clock::now());
        silent.push_back(std::make_unique<RawConnection>(client.port()));
    }
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(client.request("GET", "/vrapi/test/ok").status, 200);
    EXPECT_LT(Clock::now() - sent, kAnswerBound);
    for (int i = 0; i < kConnectionThreads; ++i) {
        EXPECT_EQ(silent[i]->receive(), "");
        EXPECT_TRUE(silent[i]->closed());
        EXPECT_LE(Clock::now() - connecting[i], kLatestClose + milliseconds(500)); // checked one after another
    }
}

TEST_F(SlowClients, AKeptAliveConnectionServesRequestsWithinItsDeadlines) {
    for (const bool tls : {false, true}) {
        if (tls) {
            ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
            startWithTestRoutes();
        }
        wholeBodies = 0;
        const char* label = tls ? "over TLS" : "plain";
        const auto connection = connectTo(client.port(), tls);
        // A pipelined pair, then one more after a pause shorter than the idle
        // deadline: all three answered on the one connection. Over TLS the
        // second request waits in the connection's own buffers, where the
        // kernel shows nothing.
        connection->send(request("ok") + request("body", R"({"a": 1})"));
        EXPECT_EQ(connection->receiveReply().substr(0, 12), "HTTP/1.1 200") << label;
        EXPECT_EQ(connection->receiveReply().substr(0, 12), "HTTP/1.1 200") << label;
        std::this_thread::sleep_for(milliseconds(300));
        connection->send(request("ok"));
        EXPECT_EQ(connection->receiveReply().substr(0, 12), "HTTP/1.1 200") << label;
        EXPECT_EQ(wholeBodies, 1) << label;
        // A body sent at once, however large, is no slow client.
        const std::string large(1024 * 1024, 'x');
        const auto bulk = connectTo(client.port(), tls);
        bulk->send(request("body", large));
        EXPECT_EQ(bulk->receiveReply().substr(0, 12), "HTTP/1.1 200") << label;
        EXPECT_EQ(wholeBodies, 2) << label;
    }
}

// Clients of the owner's uid that send a TLS record's first byte and stall,
// each reopened when cut, far more of them than connection threads and
// waiting places: the owner's requests over HTTPS are each answered at once.
TEST_F(SlowClients, OverHttpsClientsStallingAfterTheirFirstByteHoldUpNoOtherRequest) {
    constexpr int kStalling = 200;
    constexpr int kOwnerRequests = 15;
    constexpr milliseconds kOwnerBound{1000};
    ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
    startWithTestRoutes();
    ASSERT_TRUE(client.https());
    std::atomic<bool> done{false};
    std::atomic<int> cut{0};
    std::vector<std::thread> stalling;
    for (int i = 0; i < kStalling; ++i) {
        // Started over the first second: 200 reconnecting at one moment
        // would overflow the listen backlog, and a connect whose SYN is
        // dropped is retried only a second later, whatever the server does.
        stalling.emplace_back([&, i] {
            std::this_thread::sleep_for(milliseconds(5 * i));
            while (!done) {
                RawConnection connection(client.port());
                connection.send("\x16");
                while (!done && !connection.closed())
                    connection.receive(milliseconds(200));
                cut += connection.closed() ? 1 : 0;
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(1500));
    int dropped = 0;
    milliseconds slowest{0};
    for (int i = 0; i < kOwnerRequests; ++i) {
        const Clock::time_point sent = Clock::now();
        try {
            EXPECT_EQ(client.request("GET", "/vrapi/test/ok").status, 200) << "request " << i;
        } catch (const Poco::Exception& fault) {
            ++dropped;
            ADD_FAILURE() << "request " << i << " dropped - " << fault.displayText();
        }
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(milliseconds(200));
    }
    done = true;
    for (std::thread& staller : stalling)
        staller.join();
    EXPECT_EQ(dropped, 0);
    EXPECT_LT(slowest, kOwnerBound);
    EXPECT_GE(cut, kStalling) << "each cut at its deadline";
}

} // namespace
} // namespace zarv::test
