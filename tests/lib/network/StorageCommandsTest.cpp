// Maintenance, status, sharing and shutdown commands against the storage-service double.
#include "NetworkTestSupport.h"

#include "network/MaintenanceCommands.h"
#include "network/StatusCommands.h"

#include <functional>

namespace zarv::test {
namespace {

using namespace network::backup::commands;

// Forty hex digits, so an id of 20 bytes. It is only a name here: a test that needs the service to
// hold the chunk stores it first, and CopyCountReplies leaves it unstored on purpose.
const DHTID kChunk("0123456789abcdef0123456789abcdef01234567");

// Gives each test a pool the service knows and an identity belonging to it, so a command built
// from the two succeeds unless the test scripts a failure or uses another pool.
class StorageCommands : public StorageServiceTest {
protected:
    void SetUp() override {
        // This override hides the base class's set-up, so it has to be called by name, and before
        // the first use of service.
        StorageServiceTest::SetUp();
        pool = service->addPool("Home", "secret");
        // The pool id comes from the pool just added; the user and machine ids are fixed and share
        // no text, so a search of a request can tell which of them was sent.
        identity = VRIdentifier(pool.id, UserID("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"),
                                MachineID("99999999-8888-7777-6666-555555555555"));
    }

    // The one request the double received since the last call.
    RecordedRequest onlyRequest() {
        // Copied before the record is cleared, so the next call sees only what was sent after this
        // one. A second call without a new request in between fails the count check.
        const auto requests = service->requests();
        service->clearRequests();
        // An ASSERT cannot be used in a function that returns a value. The check therefore lets
        // the function run on, and the empty case needs its own return below.
        EXPECT_EQ(1u, requests.size());
        return requests.empty() ? RecordedRequest() : requests.back();
    }

    DoublePool pool;
    VRIdentifier identity;
};

// Header names as sent, without the Host the HTTP client adds.
std::vector<std::string> sentHeaderNames(const RecordedRequest& request) {
    // Erasing Host keeps the order of the other names, so comparing the result with an expected
    // list checks the order of the headers as well as their presence.
    std::vector<std::string> names = request.headerNames();
    names.erase(std::remove(names.begin(), names.end(), "Host"), names.end());
    return names;
}

// Each row sends one command and fixes its whole request: method, path, the complete header list
// in order, selected header values and an empty body. The replies matter only in that each command
// must report success.
TEST_F(StorageCommands, RequestForms) {
    // The copy count row needs a chunk the service holds; for an unknown one the command would
    // fail with "chunk not found", as CopyCountReplies shows.
    service->storeChunk(pool.id, kChunk.str(), ChunkTypeData, DoubleChunk{"bytes", identity.userID.toString()});
    const std::string poolText = pool.id.toString();
    const struct {
        const char* name;
        // The command is built inside the lambda, so nothing is sent until the loop calls it. The
        // lambdas capture by reference, so what they use has to outlive the loop.
        std::function<bool()> send;
        std::string method;
        std::string path;
        // The full list in sending order, without Host. An empty list means that the command adds
        // no header at all, not even Content-Length, as in the first status poll.
        std::vector<std::string> headers;
        // Only the values worth fixing; a header named above but not here is checked for presence
        // and position alone.
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {"ReplicateChunk",
         [&] { return ReplicateChunk(identity, kChunk, ChunkTypeData, "origin-1", identity.userID, 3).sendRequest(); },
         "PUT", "/vrapi/replicate/" + poolText + "/" + kChunk.str(),
         {"X-Type", "X-OriginID", "X-Owner", "X-ReplicationCount", "Content-Length"},
         {{"X-Type", "0"}, {"X-OriginID", "origin-1"}, {"X-ReplicationCount", "3"}, {"Content-Length", "0"}}},
        {"PutStorageDestinations",
         [&] {
             // The list travels as one header joined by commas, {"a", "b"} becoming "a,b". The
             // next row shows that an empty list still sends the header, with an empty value.
             return PutStorageDestinations(pool.id, kChunk, ChunkTypeData, "origin-1", {"a", "b"}).sendRequest();
         },
         "PUT", "/vrapi/storage/destinations/" + poolText + "/" + kChunk.str(),
         {"Content-Length", "X-Type", "X-OriginID", "X-StorageDestinations", "Content-Type"},
         {{"X-StorageDestinations", "a,b"}, {"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}}},
        {"PutStorageDestinations, empty list",
         [&] { return PutStorageDestinations(pool.id, kChunk, ChunkTypeData, "origin-1", {}).sendRequest(); },
         "PUT", "/vrapi/storage/destinations/" + poolText + "/" + kChunk.str(),
         {"Content-Length", "X-Type", "X-OriginID", "X-StorageDestinations", "Content-Type"},
         {{"X-StorageDestinations", ""}}},
        {"GetFileVersionCopyCount",
         [&] { return GetFileVersionCopyCount(identity, kChunk, ChunkTypeData, "origin-1").sendRequest(); }, "GET",
         "/vrapi/fileversioncopycount/" + poolText + "/" + kChunk.str(),
         {"X-Type", "X-OriginID", "Content-Length"},
         {{"X-OriginID", "origin-1"}, {"Content-Length", "0"}}},
        {"GetStorageNodeCount", [&] { return GetStorageNodeCount(identity).sendRequest(); }, "GET",
         "/vrapi/storagenodes/" + poolText + "/datacount", {"Content-Length"}, {{"Content-Length", "0"}}},
        {"GetMachineCount", [&] { return GetMachineCount(identity).sendRequest(); }, "GET",
         "/vrapi/machines/" + poolText + "/count", {"Content-Length"}, {{"Content-Length", "0"}}},
        {"GetAllStorageNodes", [&] { return GetAllStorageNodes(identity).sendRequest(); }, "GET",
         "/vrapi/storagenodes/" + poolText, {"Content-Length"}, {{"Content-Length", "0"}}},
        {"GetStatus, first poll", [&] { return GetStatus("").sendRequest(); }, "GET", "/vrapi/status", {}, {}},
        {"GetStatus, with an ETag", [&] { return GetStatus("\"e1\"").sendRequest(); }, "GET", "/vrapi/status",
         {"If-None-Match"}, {{"If-None-Match", "\"e1\""}}},
        {"GetSharingUsers", [&] { return GetSharingUsers(pool.id, identity.userID).sendRequest(); }, "GET",
         "/vrapi/sharing/" + poolText + "/users/" + identity.userID.toString(), {}, {}},
        {"GetUserSharingMachines", [&] { return GetUserSharingMachines(pool.id, identity.userID).sendRequest(); },
         "GET", "/vrapi/sharing/" + poolText + "/sharingmachines/" + identity.userID.toString(), {}, {}},
        {"GetUserMachines", [&] { return GetUserMachines(pool.id, identity.userID).sendRequest(); }, "GET",
         "/vrapi/sharing/" + poolText + "/machines/" + identity.userID.toString(), {}, {}},
        {"ShutdownCommand", [&] { return ShutdownCommand().sendRequest(); }, "PUT", "/vrapi/shutdown",
         {"Content-Length"}, {{"Content-Length", "0"}}},
    };
    service->setStatusHoldTime(std::chrono::milliseconds(0));
    for (const auto& c : cases) {
        // A failed expectation does not end the loop, so one run reports all the rows that differ;
        // the row's name in the message tells them apart.
        EXPECT_TRUE(c.send()) << c.name;
        // Also empties the record, so the next row starts from nothing. It may be called only once
        // per row.
        const RecordedRequest sent = onlyRequest();
        EXPECT_EQ(c.method, sent.method) << c.name;
        EXPECT_EQ(c.path, sent.path) << c.name;
        // Comparing whole vectors makes an additional header fail just like a missing or moved
        // one.
        EXPECT_EQ(c.headers, sentHeaderNames(sent)) << c.name;
        for (const auto& [name, value] : c.values) {
            // Presence is checked apart from the value, which matters for the empty destination
            // list, where the expected value is itself an empty string.
            EXPECT_TRUE(sent.hasHeader(name)) << c.name << " " << name;
            EXPECT_EQ(value, sent.header(name)) << c.name << " " << name;
        }
        // Holds for the PUT commands too: their arguments go into the path and the headers.
        EXPECT_EQ(0u, sent.bodySize) << c.name;
        // Only the identity's pool id is sent; its user id only where it is the owner or the user asked about.
        if (std::string(c.name).rfind("GetUser", 0) != 0 && std::string(c.name) != "GetSharingUsers") {
            // The condition above is a prefix test, so it also leaves out GetUserSharingMachines
            // and GetUserMachines, whose paths end in the user id. X-Owner is exempt because
            // ReplicateChunk is given identity.userID as the owner.
            for (const auto& [name, value] : sent.headers)
                if (name != "X-Owner")
                    EXPECT_EQ(std::string::npos, value.find(identity.userID.toString())) << c.name;
            EXPECT_EQ(std::string::npos, sent.path.find(identity.userID.toString())) << c.name;
        }
        // Unlike the user id, the machine id has no exception: no row may send it in a header or
        // in the path, even where the command was given the full identity.
        for (const auto& [name, value] : sent.headers)
            EXPECT_EQ(std::string::npos, value.find(identity.machineID.toString())) << c.name;
        EXPECT_EQ(std::string::npos, sent.path.find(identity.machineID.toString())) << c.name;
    }
}

// Checks the same commands from the receiving side: what the double has taken out of the request
// must equal the arguments the command was built with.
TEST_F(StorageCommands, TheDoubleKeepsWhatTheMaintenanceCommandsAskFor) {
    ReplicateChunk replicate(identity, kChunk, ChunkTypeData, "origin-1", identity.userID, 4);
    ASSERT_TRUE(replicate.sendRequest()) << replicate.lastError;
    const auto replications = service->replications();
    // Stops the test here if nothing was recorded, since the lines below index the first element.
    ASSERT_EQ(1u, replications.size());
    EXPECT_EQ(kChunk.str(), replications[0].dhtID);
    EXPECT_EQ("origin-1", replications[0].originID);
    EXPECT_EQ(identity.userID.toString(), replications[0].owner);
    EXPECT_EQ(4, replications[0].replicationCount);

    PutStorageDestinations destinations(pool.id, kChunk, ChunkTypeData, "origin-1", {"n1", "n2"});
    ASSERT_TRUE(destinations.sendRequest()) << destinations.lastError;
    // The names come back as two elements, so the joined header was split again on arrival. The
    // additional parentheses keep the commas of the braced list from being read as separators of
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{"n1", "n2"}),
              service->storageDestinations(pool.id, kChunk.str(), ChunkTypeData, "origin-1"));

    // A pool the service does not know.
    const VRIdentifier stranger(VaultRingID("12121212-3434-5656-7878-909090909090"), identity.userID,
                                identity.machineID);
    // Only the pool id differs from the valid identity, so the refusal can come from nothing else.
    // The service's message reaches lastError unchanged.
    GetMachineCount unknown(stranger);
    EXPECT_FALSE(unknown.sendRequest());
    EXPECT_EQ("unknown vaultring - 12121212-3434-5656-7878-909090909090", unknown.lastError);
}

// Follows a count reply from the body to the command's result, count and lastError. A missing
// count is accepted as 0, whereas a count of the wrong type, a document that is no object or
// another media type fails the command.
TEST_F(StorageCommands, CountReplies) {
    const std::string html = "<html>oops</html>";
    const struct {
        const char* name;
        std::optional<ScriptedReply> reply; // none: the double's own answer
        bool result;
        std::int32_t value;
        std::string error; // the start of lastError
        // Null where the row makes no claim about the log.
        const char* logLine;
    } cases[] = {
        {"{\"count\": 3}", ScriptedReply::withBody(200, "application/json", R"({"count": 3})"), true, 3, "", nullptr},
        {"{}", ScriptedReply::withBody(200, "application/json", "{}"), true, 0, "", nullptr},
        {"set by the double", std::nullopt, true, 5, "", nullptr},
        {"{\"count\": \"3\"}", ScriptedReply::withBody(200, "application/json", R"({"count": "3"})"), false, 0,
         "Exception in sendRequest - type: zarv::json::JsonConversionException message: invalid count", nullptr},
        {"[1]", ScriptedReply::withBody(200, "application/json", "[1]"), false, 0,
         "Exception in sendRequest - type: ", nullptr},
        {"HTML", ScriptedReply::withBody(200, "text/html", html), false, 0,
         "Wrong media type, expected application/json received text/html",
         "GetStorageNodeCount::handleResponse: getResponseJson Failed!"},
    };
    // Differs from the 3 and the 0 of the scripted rows, so a 5 can only have come from the
    // double's own answer.
    service->setStorageNodeCount(pool.id, 5);
    for (const auto& c : cases) {
        // A scripted reply serves one request. The row without one runs after two scripted rows
        // and still gets 5, so nothing scripted is left over by then.
        if (c.reply)
            service->scriptReply(*c.reply);
        // A new command for each row; with a reused one, the 0 expected after a failure could not
        // be told from a count left by an earlier row.
        GetStorageNodeCount command(identity);
        EXPECT_EQ(c.result, command.sendRequest()) << c.name;
        // Checked for failed commands as well: the text "3" is not converted, and count stays 0.
        EXPECT_EQ(c.value, command.count) << c.name;
        // Only the start is compared, because the row for [1] fixes that an exception was reported
        // but not which type it had.
        if (!c.result)
            EXPECT_TRUE(startsWith(command.lastError, c.error)) << c.name << ": " << command.lastError;
        if (c.logLine)
            EXPECT_TRUE(traceLog().hasLine(c.logLine)) << c.name;
    }

    // The machine count is kept apart from the node count of 5 set above for the same pool.
    service->setMachineCount(pool.id, 2);
    GetMachineCount machines(identity);
    ASSERT_TRUE(machines.sendRequest()) << machines.lastError;
    EXPECT_EQ(2, machines.count);
}

// The answer depends on chunk and origin together: kChunk gives a count, a server error or "not
// found" according to the origin asked for.
TEST_F(StorageCommands, CopyCountReplies) {
    const DHTID held("1111111111111111111111111111111111111111");
    // Storing the chunk is enough for a count of 1, with no count set for it and an origin that
    // was never mentioned.
    service->storeChunk(pool.id, held.str(), ChunkTypeData, DoubleChunk{"bytes", identity.userID.toString()});
    service->setCopyCount(pool.id, kChunk.str(), "origin-2", 2);
    // Set for this one origin only, so the rows for the other origins are not affected and their
    // order does not matter.
    service->setCopyCountReply(pool.id, kChunk.str(), "origin-3", ScriptedReply::jsonError(500, "busy"));
    const struct {
        DHTID chunk;
        const char* origin;
        bool result;
        std::int32_t copies;
        const char* error;
    } cases[] = {
        {kChunk, "origin-2", true, 2, ""},
        {held, "any", true, 1, ""},
        {kChunk, "origin-3", false, 0, "busy"},
        {kChunk, "origin-4", false, 0, "chunk not found - "},
    };
    for (const auto& c : cases) {
        GetFileVersionCopyCount command(identity, c.chunk, ChunkTypeData, c.origin);
        EXPECT_EQ(c.result, command.sendRequest()) << c.origin;
        // A failed request leaves copies at 0, so a caller has to look at the result to tell an
        // error from a count of none.
        EXPECT_EQ(c.copies, command.copies) << c.origin;
        if (!c.result)
            EXPECT_TRUE(startsWith(command.lastError, c.error)) << c.origin << ": " << command.lastError;
    }
}

// Reads a node list that is valid throughout, then documents that are not. One bad node must
// discard the nodes read before it, so that a caller never works with a partial list.
TEST_F(StorageCommands, GetAllStorageNodesIsAllOrNothing) {
    const MachineID machine("99999999-8888-7777-6666-555555555555");
    Json::Value nodes(Json::arrayValue);
    nodes.append(StorageServiceDouble::storageNodeDocument("node-a", machine, 70));
    // No capacity is passed for this node, yet its document must contain one: the case below has
    // to remove the member to make it invalid.
    nodes.append(StorageServiceDouble::storageNodeDocument("node-b", machine));
    service->setStorageNodes(pool.id, nodes);
    {
        GetAllStorageNodes command(identity);
        ASSERT_TRUE(command.sendRequest()) << command.lastError;
        // Must stop the test on a mismatch, since front and back of an empty list are undefined.
        ASSERT_EQ(2u, command.storageNodes.size());
        EXPECT_EQ("node-a", command.storageNodes.front().storageNodeGUID);
        EXPECT_EQ(70, command.storageNodes.front().capacity);
        EXPECT_TRUE(command.storageNodes.front().isNodeValid);
        EXPECT_EQ(machine, command.storageNodes.back().machineVRGUID);
    }

    // A copy in which the first node stays valid. A reader that filled the list as it went would
    // still hold node-a when node-b fails, which the check for an empty list would show.
    Json::Value broken = nodes;
    broken[1].removeMember("capacity");
    const struct {
        const char* name;
        std::string document;
        bool result;
        const char* error;
    } cases[] = {
        {"[]", "[]", true, ""},
        {"{}", "{}", false, "invalid type, should be an array"},
        {"null", "null", false, "invalid type, should be an array"},
        {"valid node, then one without capacity", broken.toStyledString(), false, "missing capacity"},
    };
    for (const auto& c : cases) {
        service->scriptReply(ScriptedReply::withBody(200, "application/json", c.document));
        GetAllStorageNodes command(identity);
        // The log grows over the rows, so the count is taken before the request and must rise by
        // exactly one.
        const std::size_t exceptionLines = traceLog().countStartingWith("GetAllStorageNodes::handleResponse: Exception!!");
        EXPECT_EQ(c.result, command.sendRequest()) << c.name;
        // Expected for success and failure alike: "[]" is a valid list without nodes, and only the
        // result separates it from a refused document.
        EXPECT_TRUE(command.storageNodes.empty()) << c.name;
        if (!c.result) {
            EXPECT_EQ(c.error, command.lastError) << c.name;
            EXPECT_EQ(exceptionLines + 1,
                      traceLog().countStartingWith("GetAllStorageNodes::handleResponse: Exception!!"))
                << c.name;
            EXPECT_TRUE(traceLog().contains(c.error)) << c.name;
        }
    }
}

// Status 200 is not enough for ReplicateChunk: its reply has to be empty, and the four bytes
// "done" turn it into a failure.
TEST_F(StorageCommands, ReplicationReplyWithABodyFails) {
    service->scriptReply(ScriptedReply::withBody(200, "text/plain", "done"));
    ReplicateChunk command(identity, kChunk, ChunkTypeData, "origin-1", identity.userID, 3);
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("Message contained an unexpected body", command.lastError);
    EXPECT_TRUE(
        traceLog().hasLine("BaseReplicateCommand::handleResponse: Exit. Poco::StreamCopier::copyStream Failed!"));
}

} // namespace
} // namespace zarv::test
