// The storage status poller against the storage-service double.
#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"
#include "fileprocessor/StorageStatusClient.h"
#include "network/NetworkSubsystem.h"
#include "ui_api/json/StorageStatus.h"
#include "utils/NotificationCenter.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

// The application the poller finds: the network subsystem's sessions and the
// backup notification centre.
class PollerApplication : public Poco::Util::Application {
public:
    // Nothing here calls init or run, so the notification subsystem is initialised by hand, after
    // both have been added. The application takes ownership of the subsystems passed to it; the
    // destructor undoes the one initialisation made here.
    PollerApplication() {
        addSubsystem(new network::backup::NetworkSubsystem);
        addSubsystem(new backup::NotificationSubsystem);
        getSubsystem<backup::NotificationSubsystem>().initialize(*this);
    }
    ~PollerApplication() override { getSubsystem<backup::NotificationSubsystem>().uninitialize(); }

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

Json::Value statusWithPool(const char* pool) {
    return StorageServiceDouble::statusWithPool(VaultRingID(pool));
}

class StorageStatusClientTest : public ::testing::Test {
protected:
    // The members already exist when this body runs, so the notification centre can be reached
    // through the application. Connecting before any test starts the client means that the first
    // status cannot be missed. The slot runs on the thread that raises the signal, hence the lock
    // around the list.
    StorageStatusClientTest() {
        connection = getBackupNotificationCenter()->storageStatusChanged.connect([this](const storage::Status& s) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(s);
            arrived.notify_all();
        });
    }
    // The client goes first, while the slot and everything the slot touches are still alive.
    ~StorageStatusClientTest() override {
        client.reset();
        connection.disconnect();
    }

    // Counts all statuses since the fixture was made, not new ones since the last call. False
    // means that 10 s passed without reaching the count.
    bool waitForStatuses(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return received.size() >= count; });
    }

    // The polls in the order they were recorded, so index 0 is the client's first; requests for
    // other paths are left out.
    std::vector<RecordedRequest> statusRequests() const {
        std::vector<RecordedRequest> polls;
        for (const RecordedRequest& r : service.requests())
            if (r.path == "/vrapi/status")
                polls.push_back(r);
        return polls;
    }

    // A poll counts once it has arrived, even while its reply is held, which lets a test wait
    // until the client is inside a held poll.
    bool waitForStatusRequests(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (statusRequests().size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    // Members are destroyed in reverse order, so the application and the service double outlive
    // the client that uses them.
    XdgEnvironment environment;
    Poco::AutoPtr<PollerApplication> application{new PollerApplication};
    StorageServiceDouble service;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<storage::Status> received;
    boost::signals2::scoped_connection connection;
    std::unique_ptr<backup::StorageStatusClient> client = std::make_unique<backup::StorageStatusClient>();
};

const char* const kPoolA = "11111111-2222-3333-4444-555555555555";
const char* const kPoolB = "22222222-2222-3333-4444-555555555555";

TEST_F(StorageStatusClientTest, FollowsTheETagAndKeepsItWhenAReplyHasNone) {
    service.setStatus(statusWithPool(kPoolA));
    const std::string firstTag = service.statusETag();
    client->start();
    ASSERT_TRUE(waitForStatuses(1));
    EXPECT_EQ(kPoolA, received[0].vaultrings.at(0).vaultringGUID.toString());
    // Waiting here also keeps the reply scripted below for the third poll: the second has already
    // arrived and cannot take it.
    ASSERT_TRUE(waitForStatusRequests(2)); // the second is held with the current ETag
    EXPECT_FALSE(statusRequests()[0].hasHeader("If-None-Match"));
    EXPECT_EQ(firstTag, statusRequests()[1].header("If-None-Match"));

    // The held poll ends with a new status; the poll after it gets a 200
    // without "ETag", so the one after that keeps the tag before it.
    service.scriptReply(ScriptedReply::withBody(200, "application/json", statusWithPool(kPoolB).toStyledString()));
    // This ends the hold although it names pool A again. The scripted reply is queued first, so it
    // is ready when the client asks once more.
    service.setStatus(statusWithPool(kPoolA));
    const std::string secondTag = service.statusETag();
    // The three statuses are the first one, the one that ended the held poll, and pool B from the
    // scripted reply. The tags sent by the four polls are none, firstTag, secondTag, secondTag.
    ASSERT_TRUE(waitForStatuses(3));
    ASSERT_TRUE(waitForStatusRequests(4));
    const auto polls = statusRequests();
    EXPECT_EQ(secondTag, polls[2].header("If-None-Match"));
    EXPECT_EQ(secondTag, polls[3].header("If-None-Match"));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(kPoolB, received[2].vaultrings.at(0).vaultringGUID.toString());
    client->stop();
}

TEST_F(StorageStatusClientTest, ARefusedReplyIsRetriedAfterAPause) {
    // The reply is a 200 with valid JSON, but the client does not accept this content: it raises
    // no status and polls again.
    service.scriptReply(ScriptedReply::withBody(200, "application/json", R"({"machines":[]})"));
    service.setStatus(statusWithPool(kPoolA));
    const auto started = std::chrono::steady_clock::now();
    client->start();
    ASSERT_TRUE(waitForStatuses(1));
    const auto polls = statusRequests();
    ASSERT_GE(polls.size(), 2u);
    // The pause is 500 ms; the bound is a little lower to leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
    EXPECT_FALSE(polls[1].hasHeader("If-None-Match")); // the same (empty) ETag after the failure
    EXPECT_EQ(1u, receivedCount());
    ASSERT_TRUE(waitForStatusRequests(3)) << "the thread goes on polling";
}

TEST_F(StorageStatusClientTest, StopWhileTheServiceIsDown) {
    service.stopListening();
    client->start();
    std::this_thread::sleep_for(100ms); // inside a 500 ms pause, or a refused attempt
    const auto started = std::chrono::steady_clock::now();
    client->stop();
    // Only a guard against a hang: the pause is too short for a wall bound on
    // a loaded machine to tell waiting it out from ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(0u, receivedCount());
}

TEST_F(StorageStatusClientTest, StopDuringAHeldPollEndsWhenItIsAnswered) {
    // The hold is longer than the 5 s allowed below, so the stop can pass in time only because the
    // new status answers the poll, not because the hold ran out.
    service.setStatusHoldTime(10s);
    client->start();
    ASSERT_TRUE(waitForStatuses(1));
    ASSERT_TRUE(waitForStatusRequests(2)); // held: the ETag is current
    // The stop blocks until the held poll is answered, so it runs on another thread while this one
    // supplies the answer.
    auto stopping = std::async(std::launch::async, [this] { client->stop(); });
    EXPECT_EQ(std::future_status::timeout, stopping.wait_for(200ms));
    service.setStatus(statusWithPool(kPoolA));
    EXPECT_EQ(std::future_status::ready, stopping.wait_for(5s));
    // The answer ends the thread instead of leading to a third poll.
    EXPECT_EQ(2u, statusRequests().size());
}

} // namespace
} // namespace zarv::test
