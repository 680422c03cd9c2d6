// The server's threads (accept, owner check, head waiter, connection
// threads, deadlines) under clients of every kind at once, plain and over
// TLS, and a stop while connections are held. Small counts: this also runs under ThreadSanitizer.
#include "../UiApiTestSupport.h"

#include <future>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeptAlive = 4;
constexpr int kRequestsEach = 5;
constexpr int kTricklers = 3;
constexpr int kMidHeadClosers = 3;
constexpr int kClosesEach = 4;
// A trickled byte every this long: the head (never sent whole) outlasts
// the head deadline many times over.
constexpr milliseconds kTrickle{250};
constexpr milliseconds kEarliestCut{900};
// Long enough for a loaded machine under the sanitizer; a trickler the
// server never cuts is still open then.
constexpr milliseconds kGiveUp{8000};

bool isOk(const std::string& reply) { return reply.substr(0, 12) == "HTTP/1.1 200"; }

class ServerThreads : public UiApiTest {
protected:
    void SetUp() override {
        start({testRoute("ok", [](HTTPServerRequest&, HTTPServerResponse& response) {
                   BaseRequestHandler::sendOk(response);
               }),
               testRoute("busy", [this](HTTPServerRequest&, HTTPServerResponse& response) {
                   ++busyStarted;
                   std::this_thread::sleep_for(milliseconds(500));
                   BaseRequestHandler::sendOk(response);
               })});
    }

    std::string request(const std::string& route, bool close = false) const {
        return requestText(client.port(), "GET", "/vrapi/test/" + route, {}, std::nullopt, close);
    }

    // Requests on one connection: single ones after a pause (the connection
    // goes back to waiting for a head), pipelined pairs, and a last one
    // asking to close. Whether every request had a 200 reply and the
    // connection was closed after the last. A connection cut while idle (a
    // client starved past the head deadline on a loaded machine) is opened
    // again and the unanswered requests sent anew.
    bool keepAlive(bool tls) const {
        auto connection = connectTo(client.port(), tls);
        bool allOk = true;
        const auto exchange = [&](int count, bool close) {
            std::string text;
            for (int i = 0; i < count; ++i)
                text += request("ok", close && i + 1 == count);
            connection->send(text);
            for (int answered = 0, reopened = 0; answered < count;) {
                const std::string reply = connection->receiveReply(kGiveUp);
                if (reply.empty()) {
                    if (++reopened > 3) {
                        allOk = false;
                        return;
                    }
                    connection = connectTo(client.port(), tls);
                    std::string rest;
                    for (int i = answered; i < count; ++i)
                        rest += request("ok", close && i + 1 == count);
                    connection->send(rest);
                    continue;
                }
                allOk = allOk && isOk(reply);
                ++answered;
            }
        };
        for (int i = 0; i + 1 < kRequestsEach; ++i) {
            if (i % 2 == 0) {
                exchange(2, false);
            } else {
                std::this_thread::sleep_for(milliseconds(50));
                exchange(1, false);
            }
        }
        exchange(1, true);
        connection->receive(kGiveUp);
        return allOk && connection->closed();
    }

    // Trickles a head, never its last byte, until the server closes the
    // connection or kGiveUp passes; how long it was held when closed.
    std::optional<milliseconds> trickle(bool tls) const {
        const Clock::time_point connecting = Clock::now();
        const auto connection = connectTo(client.port(), tls);
        const std::string head = request("ok");
        for (std::size_t sent = 0; sent + 1 < head.size() && Clock::now() - connecting < kGiveUp; ++sent) {
            connection->send(head.substr(sent, 1));
            connection->receive(kTrickle);
            if (connection->closed())
                return std::chrono::duration_cast<milliseconds>(Clock::now() - connecting);
        }
        return std::nullopt;
    }

    // Opens connections that close halfway through their head (over TLS,
    // every other one before its handshake).
    void closeMidHead(bool tls) const {
        const std::string head = request("ok");
        for (int i = 0; i < kClosesEach; ++i) {
            if (tls && i % 2 == 0) {
                RawConnection connection(client.port());
                connection.send("\x16");
                std::this_thread::sleep_for(milliseconds(20 * i));
                continue;
            }
            const auto connection = connectTo(client.port(), tls);
            connection->send(head.substr(0, head.size() / 2));
            std::this_thread::sleep_for(milliseconds(20 * i));
        }
    }

    std::atomic<int> busyStarted{0};
};

TEST_F(ServerThreads, ClientsOfEveryKindAtOnceAreEachAnsweredOrCut) {
    for (const bool tls : {false, true}) {
        const char* label = tls ? "over TLS" : "plain";
        if (tls) {
            ASSERT_TRUE(setUserRegistryWord("UseHTTP", 0));
            SetUp();
        }
        std::vector<std::future<bool>> keptAlive;
        std::vector<std::future<std::optional<milliseconds>>> tricklers;
        std::vector<std::future<void>> closers;
        for (int i = 0; i < kTricklers; ++i)
            tricklers.push_back(std::async(std::launch::async, [this, tls] { return trickle(tls); }));
        for (int i = 0; i < kMidHeadClosers; ++i)
            closers.push_back(std::async(std::launch::async, [this, tls] { closeMidHead(tls); }));
        for (int i = 0; i < kKeptAlive; ++i)
            keptAlive.push_back(std::async(std::launch::async, [this, tls] { return keepAlive(tls); }));

        for (auto& client : keptAlive)
            EXPECT_TRUE(client.get()) << label << ": each request answered, closed after the one asking for it";
        for (auto& trickler : tricklers) {
            const std::optional<milliseconds> held = trickler.get();
            ASSERT_TRUE(held) << label << ": a trickled head was never cut";
            EXPECT_GE(*held, kEarliestCut) << label;
        }
        for (auto& closer : closers)
            closer.get();
        // Nothing the others left behind holds up the next client.
        const auto next = connectTo(client.port(), tls);
        next->send(request("ok"));
        EXPECT_TRUE(isOk(next->receiveReply(kGiveUp))) << label;
    }
}

TEST_F(ServerThreads, AStopWhileConnectionsAreHeldClosesEachAndAFreshServerAnswers) {
    // Idle after an answered request: back with the head waiter.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<RawConnection>(client.port()));
        idle.back()->send(request("ok"));
        EXPECT_TRUE(isOk(idle.back()->receiveReply(kGiveUp)));
    }
    // Served by a connection thread when the stop comes.
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<RawConnection>(client.port()));
        busy.back()->send(request("busy"));
    }
    ASSERT_TRUE(waitUntil([this] { return busyStarted == 2; }, std::chrono::seconds(10)));
    // Silent and mid-head: never handed on.
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(client.port()));
        if (i % 2 == 1)
            waiting.back()->send(request("ok").substr(0, 10));
    }

    // Whole heads arriving as the stop comes: handed on, or closed unread.
    std::vector<std::unique_ptr<RawConnection>> arriving;
    for (int i = 0; i < 6; ++i)
        arriving.push_back(std::make_unique<RawConnection>(client.port()));
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::vector<std::future<std::string>> replies;
    for (auto& connection : arriving)
        replies.push_back(std::async(std::launch::async, [this, going, connection = connection.get()] {
            going.wait();
            connection->send(request("ok"));
            return connection->receiveReply(kGiveUp);
        }));
    go.set_value();

    application->api->uninitialize();

    for (auto& reply : replies) {
        const std::string text = reply.get();
        EXPECT_TRUE(text.empty() || isOk(text)) << text;
    }
    for (auto* group : {&idle, &busy, &waiting, &arriving}) {
        for (auto& connection : *group) {
            connection->receive(kGiveUp);
            EXPECT_TRUE(connection->closed());
        }
    }
    start({testRoute("ok", [](HTTPServerRequest&, HTTPServerResponse& response) {
        BaseRequestHandler::sendOk(response);
    })});
    EXPECT_EQ(client.request("GET", "/vrapi/test/ok").status, 200);
}

} // namespace
} // namespace zarv::test
