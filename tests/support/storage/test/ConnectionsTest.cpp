// The stand-in's connections as clients use them: requests sent back to
// back are answered in their order, each reply on its own connection, and
// connections kept open without a request leave others served.
#include "ChunkRequests.h"
#include "HeldSync.h"
#include "RawHttpClient.h"
#include "StorageServiceDouble.h"
#include "StorageServiceDoubleChunks.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;


class ConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FolderKeeping keeping;
        keeping.sync = sync;
        service.keepInFolder(environment.root() + "/storage", keeping);
        service.setRequestLogging(false);
        pool = service.addPool("p", "secret").id.toString();
    }

    XdgEnvironment environment;
    std::shared_ptr<HeldSync> sync = std::make_shared<HeldSync>();
    StorageServiceDouble service{StorageServiceDouble::Transport::Http, false};
    std::string pool;
};

TEST_F(ConnectionsTest, APutAndAGetSentTogetherAreAnsweredInTheirOrder) {
    RawHttpClient client(service.port(), 500ms);
    sync->hold();
    client.send(RawHttpClient::request("PUT", pool, chunkId(1), "put first") +
                RawHttpClient::request("GET", pool, chunkId(2)));
    ASSERT_TRUE(sync->waitForRoundCovering(chunkId(1)));
    // The GET's reply waits behind the PUT's, which waits for its round.
    EXPECT_FALSE(client.next());
    sync->release();
    const auto put = client.next();
    ASSERT_TRUE(put);
    EXPECT_EQ(200, put->status);
    EXPECT_EQ("", put->body);
    const auto get = client.next();
    ASSERT_TRUE(get);
    EXPECT_EQ(404, get->status);
    EXPECT_NE(std::string::npos, get->body.find(chunkId(2))) << get->body;

    client.send(RawHttpClient::request("GET", pool, chunkId(1)));
    const auto stored = client.next();
    ASSERT_TRUE(stored);
    EXPECT_EQ(200, stored->status);
    EXPECT_EQ("put first", stored->body);
}

// Connections whose client sends 8 PUTs at once and shuts its side, while
// other clients ask for chunks the stand-in does not hold: each pipelining
// client gets its 8 replies in order and then the end of its connection, and
// each other client only the 404 naming the chunk it asked for.
TEST_F(ConnectionsTest, PipelinedPutsAreAnsweredInOrderOnTheirOwnConnectionOnly) {
    constexpr int kPipelining = 60;
    constexpr int kPuts = 8;
    constexpr int kAskers = 4;
    std::atomic<bool> putting{true};
    std::atomic<int> foreign{0}, asked{0};
    std::vector<std::thread> askers;
    for (int asker = 0; asker < kAskers; ++asker)
        askers.emplace_back([&, asker] {
            RawHttpClient client(service.port());
            for (int n = 0; putting; ++n) {
                const std::string chunk = chunkId(1000000 + asker * 100000 + n);
                client.send(RawHttpClient::request("GET", pool, chunk));
                const auto reply = client.next();
                ++asked;
                if (!reply || reply->status != 404 || reply->body.find(chunk) == std::string::npos) {
                    ++foreign;
                    return;
                }
            }
        });
    std::atomic<int> outOfStep{0}, notClosed{0};
    std::vector<std::thread> pipelining;
    for (int connection = 0; connection < kPipelining; ++connection)
        pipelining.emplace_back([&, connection] {
            RawHttpClient client(service.port());
            std::string requests;
            for (int put = 0; put < kPuts; ++put)
                requests += RawHttpClient::request("PUT", pool, chunkId(connection * kPuts + put), "bytes");
            client.send(requests);
            client.shutWrite();
            for (int put = 0; put < kPuts; ++put) {
                const auto reply = client.next();
                if (!reply || reply->status != 200 || !reply->body.empty())
                    ++outOfStep;
            }
            notClosed += client.closedByServer() ? 0 : 1;
        });
    for (std::thread& thread : pipelining)
        thread.join();
    putting = false;
    for (std::thread& thread : askers)
        thread.join();
    EXPECT_EQ(0, outOfStep);
    EXPECT_EQ(0, notClosed);
    EXPECT_EQ(0, foreign) << "of " << asked << " GETs";
    EXPECT_EQ(std::size_t(kPipelining * kPuts), service.chunkCount());
}

// A client that pauses longer than a connection waits for its next request
// before the poller takes it: in a request's head, in its body, and between
// requests. Each request is still read whole and answered.
TEST_F(ConnectionsTest, PausesInAndBetweenRequestsLongerThanTheWaitForTheNextOneLoseNothing) {
    constexpr auto kPause = 350ms;
    RawHttpClient client(service.port(), 10s);
    const std::string body(100000, 'b');
    const std::string put = RawHttpClient::request("PUT", pool, chunkId(1), body);
    const std::string get = RawHttpClient::request("GET", pool, chunkId(1));
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {put, put.size() - body.size() / 2}, // within the body
        {get, get.size() / 2},               // within the head
        {get, 0},                            // before the request
    };
    for (const auto& [request, pausedAt] : cases) {
        client.send(request.substr(0, pausedAt));
        std::this_thread::sleep_for(kPause);
        client.send(request.substr(pausedAt));
        const auto reply = client.next();
        ASSERT_TRUE(reply) << request.substr(0, 3) << " paused at " << pausedAt;
        EXPECT_EQ(200, reply->status) << reply->body;
        if (request == get)
            EXPECT_EQ(body, reply->body);
    }
}

// About eight agents' worth of connections, each kept open after a request.
TEST_F(ConnectionsTest, ConnectionsKeptOpenLeaveEveryOtherClientServed) {
    constexpr int kKeptOpen = 250;
    std::vector<std::unique_ptr<RawHttpClient>> kept;
    int unanswered = 0;
    for (int n = 0; n < kKeptOpen; ++n) {
        kept.push_back(std::make_unique<RawHttpClient>(service.port(), 10s));
        kept.back()->send(RawHttpClient::request("GET", pool, chunkId(n)));
        const auto reply = kept.back()->next();
        unanswered += reply && reply->status == 404 ? 0 : 1;
    }
    EXPECT_EQ(0, unanswered);

    Poco::Net::HTTPClientSession session("127.0.0.1", service.port());
    session.setKeepAlive(true);
    session.setTimeout(Poco::Timespan(10, 0));
    std::chrono::steady_clock::duration slowest{};
    for (int n = 0; n < 20; ++n) {
        for (const std::string method : {"PUT", "GET"}) {
            const auto asked = std::chrono::steady_clock::now();
            Poco::Net::HTTPRequest request(method, "/vrapi/storage/" + pool + "/" + chunkId(n),
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("X-Type", "1");
            request.set("X-Owner", kOwner);
            const std::string body = method == "PUT" ? std::string(4096, 'c') : "";
            if (method == "PUT")
                request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            session.sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response).ignore(std::numeric_limits<std::streamsize>::max());
            EXPECT_EQ(200, response.getStatus()) << method << " " << n;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        }
    }
    std::cout << "slowest answer beside " << kKeptOpen << " kept-open connections: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;

    // The kept connections still serve.
    for (int n = 0; n < kKeptOpen; ++n) {
        kept[n]->send(RawHttpClient::request("GET", pool, chunkId(n % 20)));
        const auto reply = kept[n]->next();
        unanswered += reply && reply->status == 200 ? 0 : 1;
    }
    EXPECT_EQ(0, unanswered);
}

} // namespace
} // namespace zarv::test
