// The double keeping its chunks in a folder answers a PUT or DELETE only once
// a sync round covering it has ended: shown with its sync replaced by one that
// records what each round covers and can be held (a kill cannot show it, since
// the page cache outlives the program).
#include "StorageServiceDouble.h"
#include "StorageServiceDoubleChunks.h"
#include "ChunkRequests.h"
#include "HeldSync.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <istream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;


int send(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& pool,
         const std::string& chunk) {
    Poco::Net::HTTPRequest request(method, "/vrapi/storage/" + pool + "/" + chunk, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "1");
    request.set("X-Owner", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    request.set("X-Signature", chunk + ".1.0");
    const std::string body = method == "PUT" ? std::string(64 * 1024, static_cast<char>(chunk[39])) : "";
    if (method == "PUT")
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request).write(body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response).ignore(std::numeric_limits<std::streamsize>::max());
    return response.getStatus();
}

// On a connection kept open, as the agent's are: its PUT's reply is sent by
// the thread that ran the round.
int send(std::uint16_t port, const std::string& method, const std::string& pool, const std::string& chunk) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setKeepAlive(true);
    return send(session, method, pool, chunk);
}

class GroupSyncTest : public ::testing::TestWithParam<bool> {
protected:
    XdgEnvironment environment;
    std::shared_ptr<HeldSync> sync = std::make_shared<HeldSync>();
    StorageServiceDouble service{StorageServiceDouble::Transport::Http, false};
};

TEST_P(GroupSyncTest, NoPutOrDeleteIsAnsweredBeforeASyncCoveringItHasEnded) {
    const bool eachPut = GetParam();
    FolderKeeping keeping;
    keeping.syncEachPut = eachPut;
    keeping.sync = sync;
    service.keepInFolder(environment.root() + "/storage", keeping);
    const std::string pool = service.addPool("p", "secret").id.toString();

    constexpr int kClients = 8;
    sync->hold();
    std::atomic<int> answered{0}, answeredEarly{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            EXPECT_EQ(200, send(service.port(), "PUT", pool, chunkId(client)));
            answeredEarly += sync->ended(chunkId(client)) ? 0 : 1;
            ++answered;
        });
    // Every PUT waits: for the held round, or (grouped) behind it, once its
    // body was read.
    ASSERT_TRUE(sync->waitForRounds(eachPut ? kClients : 1));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service.requests().size() < kClients && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, answered);
    sync->release();
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(kClients, answered);
    EXPECT_EQ(0, answeredEarly);
    const auto rounds = sync->rounds();
    if (eachPut) {
        EXPECT_EQ(std::size_t(kClients), rounds.size());
        for (const auto& round : rounds)
            EXPECT_EQ(1u, round.size());
    } else {
        // The held round, perhaps one begun beside it, and one for all that came meanwhile.
        EXPECT_LE(rounds.size(), 3u);
    }

    sync->hold();
    std::atomic<int> deleted{0};
    std::thread release([&] { deleted = send(service.port(), "DELETE", pool, chunkId(0)); });
    ASSERT_TRUE(sync->waitForRounds(rounds.size() + 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, deleted);
    sync->release();
    release.join();
    EXPECT_EQ(200, deleted);
    EXPECT_FALSE(service.chunk(VaultRingID(pool), chunkId(0), 1));
    EXPECT_EQ(std::size_t(kClients - 1), service.chunkCount());
}

// The PUT's reply may be sent by the thread that ran its round while the
// connection's own thread already waits for the next request: a connection
// closed once idle is closed only after that reply went.
TEST_P(GroupSyncTest, AConnectionClosedOnceIdleGetsItsPutAnsweredFirst) {
    FolderKeeping keeping;
    keeping.syncEachPut = GetParam();
    keeping.sync = sync;
    service.keepInFolder(environment.root() + "/storage", keeping);
    const std::string pool = service.addPool("p", "secret").id.toString();
    Poco::Net::HTTPClientSession session("127.0.0.1", service.port());
    session.setKeepAlive(true);
    for (int chunk = 0; chunk < 3; ++chunk)
        ASSERT_EQ(200, send(session, "PUT", pool, chunkId(chunk)));

    sync->hold();
    auto put = std::async(std::launch::async, [&] { return send(session, "PUT", pool, chunkId(3)); });
    // Not a count of rounds: with grouped syncs an earlier PUT's round may
    // have one begun beside it.
    ASSERT_TRUE(sync->waitForRoundCovering(chunkId(3)));
    auto closing = std::async(std::launch::async, [&] { service.closeIdleConnections(); });
    EXPECT_EQ(std::future_status::timeout, closing.wait_for(200ms));
    sync->release();
    EXPECT_EQ(200, put.get());
    EXPECT_EQ(std::future_status::ready, closing.wait_for(30s));
    EXPECT_EQ(4u, service.chunkCount());
    EXPECT_EQ(1u, service.connectionsAccepted());
}

// Fails every round while set.
class FailingSync : public PackSync {
public:
    void sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>& covered) override {
        if (failing)
            throw Poco::FileException("disk gone");
        DataSync().sync(packs, covered);
    }
    std::atomic<bool> failing{true};
};

TEST_P(GroupSyncTest, APutWhoseSyncFailedIsAnswered507AndLaterRoundsStillServe) {
    const auto failing = std::make_shared<FailingSync>();
    FolderKeeping keeping;
    keeping.syncEachPut = GetParam();
    keeping.sync = failing;
    service.keepInFolder(environment.root() + "/storage", keeping);
    const std::string pool = service.addPool("p", "secret").id.toString();

    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int client = 0; client < 4; ++client)
        clients.emplace_back([&, client] { refused += send(service.port(), "PUT", pool, chunkId(client)) == 507; });
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(4, refused);
    failing->failing = false;
    EXPECT_EQ(200, send(service.port(), "PUT", pool, chunkId(9)));
}

INSTANTIATE_TEST_SUITE_P(Syncs, GroupSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EachPut" : "Grouped"; });

} // namespace
} // namespace zarv::test
