// Status polls, sharing lists and shutdown against the storage-service double.
#include "NetworkTestSupport.h"

#include "network/StatusCommands.h"

#include <chrono>
#include <future>
#include <thread>

namespace zarv::test {
namespace {

using namespace network::backup::commands;
using namespace std::chrono_literals;

class StatusCommands : public StorageServiceTest {
protected:
    // A status reply listing one operational pool without machines or alerts.
    static Json::Value statusWithPool(const VaultRingID& pool) { return StorageServiceDouble::statusWithPool(pool); }

    // Waits until the double has received `count` status requests.
    bool waitForStatusRequests(std::size_t count) {
        // A steady clock keeps the deadline unaffected by changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Works on a copy, so begin() and end() belong to the same list even while the double
            // records further requests.
            const auto requests = service->requests();
            if (std::count_if(requests.begin(), requests.end(),
                              [](const RecordedRequest& r) { return r.path == "/vrapi/status"; }) >=
                static_cast<std::ptrdiff_t>(count))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        // Reached only after ten seconds without enough polls; callers assert on it, so a poll
        // that never arrives fails the test.
        return false;
    }

    const VaultRingID poolA{"11111111-2222-3333-4444-555555555555"};
};

TEST_F(StatusCommands, PollsCarryTheLastETag) {
    // Without a hold time the double answers an unchanged status at once, so the second poll below
    // gets its 304 without waiting.
    service->setStatusHoldTime(0ms);
    service->setStatus(statusWithPool(poolA));

    GetStatus first("");
    ASSERT_TRUE(first.sendRequest()) << first.lastError;
    EXPECT_FALSE(first.isNotModified);
    EXPECT_EQ(service->statusETag(), first.etag);
    ASSERT_EQ(1u, first.statusList.vaultrings.size());
    EXPECT_EQ(poolA, first.statusList.vaultrings[0].vaultringGUID);

    // Unchanged: 304, a success with nothing read.
    GetStatus second(first.etag);
    ASSERT_TRUE(second.sendRequest()) << second.lastError;
    EXPECT_TRUE(second.isNotModified);
    EXPECT_TRUE(second.statusList.vaultrings.empty());
    EXPECT_EQ(first.etag, second.etag);
    // The ETag goes out exactly as received, which is what lets the service recognise the status
    // as unchanged.
    EXPECT_EQ(first.etag, service->requests().back().header("If-None-Match"));

    // A 200 without "ETag" keeps the ETag the poll was sent with.
    service->scriptReply(ScriptedReply::withBody(200, "application/json", R"({"vaultrings": []})"));
    GetStatus third(first.etag);
    ASSERT_TRUE(third.sendRequest()) << third.lastError;
    EXPECT_FALSE(third.isNotModified);
    // Keeping the old ETag leaves the caller with a usable value for its next poll; an empty one
    // would lose its place.
    EXPECT_EQ(first.etag, third.etag);
}

// A 200 isn't enough for success: the document must hold "vaultrings". For an error status,
// lastError is the service's own message, and isNotModified stays false so that a failure isn't
// taken for "nothing new".
TEST_F(StatusCommands, AReplyWithoutVaultringsFails) {
    service->scriptReply(ScriptedReply::withBody(200, "application/json", R"({"machines": []})"));
    GetStatus command("");
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("Exception in sendRequest - type: zarv::json::JsonConversionException message: missing vaultrings",
              command.lastError);

    service->scriptReply(ScriptedReply::jsonError(503, "status unavailable"));
    GetStatus failing("\"1\"");
    EXPECT_FALSE(failing.sendRequest());
    EXPECT_EQ("status unavailable", failing.lastError);
    EXPECT_FALSE(failing.isNotModified);
}

TEST_F(StatusCommands, AHeldPollReturnsWithTheNewStatus) {
    // The hold is far longer than the 5 s allowed below, so a quick return can only come from the
    // change of status and not from the hold running out.
    service->setStatusHoldTime(30s);
    const std::string etag = service->statusETag();
    auto poll = std::async(std::launch::async, [&] {
        GetStatus command(etag);
        const bool sent = command.sendRequest();
        // The command lives on the polling thread, so the values to check are copied out before it
        // is destroyed.
        return std::make_tuple(sent, command.isNotModified, command.statusList.vaultrings.size(), command.etag);
    });
    // The status may change only once the poll has reached the double. Changed earlier, it would
    // already differ from the poll's ETag and the request would never be held.
    ASSERT_TRUE(waitForStatusRequests(1));
    const auto changed = std::chrono::steady_clock::now();
    service->setStatus(statusWithPool(poolA));
    ASSERT_EQ(std::future_status::ready, poll.wait_for(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
    const auto [sent, notModified, pools, newETag] = poll.get();
    EXPECT_TRUE(sent);
    EXPECT_FALSE(notModified);
    EXPECT_EQ(1u, pools);
    EXPECT_EQ(service->statusETag(), newETag);
    EXPECT_NE(etag, newETag);
}

TEST_F(StatusCommands, HeldPollsEndWhenTheServiceStops) {
    // Again much longer than the 5 s limit, so the poll can't end in time by the hold expiring.
    service->setStatusHoldTime(60s);
    auto poll = std::async(std::launch::async, [&] { return GetStatus(service->statusETag()).sendRequest(); });
    ASSERT_TRUE(waitForStatusRequests(1));
    const auto stopped = std::chrono::steady_clock::now();
    service->stopListening();
    ASSERT_EQ(std::future_status::ready, poll.wait_for(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    // Whether the poll succeeded is left open, since only its prompt end matters here; get() still
    // rethrows an exception from the polling thread.
    poll.get();
}

TEST_F(StatusCommands, SharingCommandsReturnTheServiceDocument) {
    const DoublePool pool = service->addPool("Home", "secret");
    const UserID user("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    Json::Value users(Json::arrayValue);
    users.append("someone@example.com");
    Json::Value machines(Json::objectValue);
    // One document is an array and the other an object, which shows that the commands hand over
    // the JSON as it is, whatever its shape.
    machines["machines"].append("desk");
    service->setSharingDocument(StorageServiceDouble::SharingList::Users, pool.id, user, users);
    service->setSharingDocument(StorageServiceDouble::SharingList::Machines, pool.id, user, machines);

    GetSharingUsers sharingUsers(pool.id, user);
    ASSERT_TRUE(sharingUsers.sendRequest()) << sharingUsers.lastError;
    EXPECT_EQ(users, sharingUsers.response);
    GetUserMachines userMachines(pool.id, user);
    ASSERT_TRUE(userMachines.sendRequest()) << userMachines.lastError;
    EXPECT_EQ(machines, userMachines.response);
    GetUserSharingMachines sharingMachines(pool.id, user);
    ASSERT_TRUE(sharingMachines.sendRequest()) << sharingMachines.lastError;
    // No document was set for this list, and the command still succeeds, with an empty array.
    EXPECT_EQ(Json::Value(Json::arrayValue), sharingMachines.response);

    // poolA was never added to the service, unlike pool above, so the request fails and the error
    // names its id.
    GetSharingUsers unknown(poolA, user);
    EXPECT_FALSE(unknown.sendRequest());
    EXPECT_EQ("unknown vaultring - " + poolA.toString(), unknown.lastError);
}

TEST_F(StatusCommands, ShutdownTracesItsSteps) {
    {
        // The inner scope destroys the command before the trace is read, so the exact comparison
        // below covers its whole life.
        ShutdownCommand command;
        ASSERT_TRUE(command.sendRequest()) << command.lastError;
    }
    EXPECT_EQ(1u, service->shutdownRequests());
    const std::vector<std::string> expected = {
        "ShutdownCommand::Constructor: Entry.",
        "ShutdownCommand::getURL: Entry.",
        "ShutdownCommand::getURL: Exit. url.str:[/vrapi/shutdown]",
        "ShutdownCommand::setRequestHeaders: Entry.",
        "ShutdownCommand::setRequestHeaders: Exit.",
    };
    // Compares the full list in order, so an additional or missing line with this prefix fails the
    // test too.
    EXPECT_EQ(expected, traceLog().linesStartingWith("ShutdownCommand::"));

    service->scriptReply(ScriptedReply::withBody(200, "text/plain", "bye"));
    ShutdownCommand withBody;
    // Shutdown expects an empty reply, so even a 200 fails once it carries the three bytes "bye".
    EXPECT_FALSE(withBody.sendRequest());
    EXPECT_EQ("Message contained an unexpected body", withBody.lastError);
    EXPECT_EQ("ShutdownCommand::handleResponse: Exit. Poco::StreamCopier::copyStream Failed!",
              traceLog().linesStartingWith("ShutdownCommand::").back());
}

} // namespace
} // namespace zarv::test
