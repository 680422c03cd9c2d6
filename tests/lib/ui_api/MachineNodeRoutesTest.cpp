// The machine and storage-node relay routes of the running agent.
#include "AgentRoutesSupport.h"

namespace zarv::test {
namespace {

// Sends requests to the agent's machine and storage-node routes and compares what the service
// double recorded with the path, body and headers expected after relaying. SetUp creates a pool
// user and asks the agent for the user ID, because the expected paths are built from pool and user
// ID. relayed() empties the double's record, sends one marked request and returns the marked ones
// that arrived. Further tests cover replies passed back, refused node ids and a service that does
// not listen.
class MachineNodeRoutes : public AgentRoutes {
protected:
    void SetUp() override {
        user = newPoolUser();
        userID = parse(request("GET", "/vrapi/user", {authHeader(user.token)}).body)["userId"].asString();
        pool = user.pool.id.toString();
    }

    // The requests the call made the double receive: those carrying the call's
    // own header (the agent's status polls and maintenance reads may arrive
    // meanwhile).
    std::vector<RecordedRequest> relayed(const std::string& method, const std::string& path, UiApiReply* reply = nullptr) {
        // Without this, requests recorded for an earlier table row, which carry the same marker
        // header, would be counted again.
        service->clearRequests();
        const UiApiReply answer = request(method, path,
                                          {authHeader(user.token), jsonContent(), {"X-Custom", "kept"}}, R"({"a": 1})");
        if (reply)
            *reply = answer;
        std::vector<RecordedRequest> sent = service->requests();
        std::erase_if(sent, [](const RecordedRequest& each) { return each.header("X-Custom") != "kept"; });
        return sent;
    }

    PoolUser user;
    std::string userID;
    std::string pool;
};

TEST_F(MachineNodeRoutes, EachRouteReachesItsRelayedPath) {
    const std::string node = createRandomUuidString();
    // PUT shows the two expected forms: with a trailing /path the pool ID alone is inserted before
    // the node, without it the user ID and the pool ID. For ?x=1 the recorded path has no query.
    const struct {
        const char* method;
        std::string path;
        std::string expected;
    } cases[] = {
        {"GET", "/vrapi/machines/local", "/vrapi/machines/" + pool + "/local"},
        {"GET", "/vrapi/storagenodes?x=1", "/vrapi/storagenodes/" + pool},
        {"PUT", "/vrapi/storagenodes/" + node + "/path", "/vrapi/storagenodes/" + pool + "/" + node + "/path"},
        {"DELETE", "/vrapi/storagenodes/" + node, "/vrapi/storagenodes/" + pool + "/" + node},
        {"POST", "/vrapi/storagenodes", "/vrapi/storagenodes/" + userID + "/" + pool + "/local"},
        {"POST", "/vrapi/storagenodes/test", "/vrapi/storagenodes/" + userID + "/" + pool + "/test"},
        {"PUT", "/vrapi/storagenodes/" + node, "/vrapi/storagenodes/" + userID + "/" + pool + "/" + node},
        {"GET", "/vrapi/storagenodes/local", "/vrapi/storagenodes/" + userID + "/" + pool + "/local"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        UiApiReply reply;
        const std::vector<RecordedRequest> sent = relayed(each.method, each.path, &reply);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Fatal, since sent[0] below needs an element.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, each.method);
        EXPECT_EQ(sent[0].path, each.expected);
        EXPECT_EQ(sent[0].body, R"({"a": 1})");
        EXPECT_EQ(sent[0].header("X-Custom"), "kept");
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        // The session token stays with the agent, while the custom header and content type are
        // passed on.
        EXPECT_FALSE(sent[0].hasHeader("X-VR-Auth"));
    }
    // A single node can be changed and deleted but not fetched.
    EXPECT_EQ(request("GET", "/vrapi/storagenodes/" + node, {authHeader(user.token)}).status, 404);
}

TEST_F(MachineNodeRoutes, RepliesComeBackUnchanged) {
    ScriptedReply teapot = ScriptedReply::withBody(418, "text/plain", "short and stout");
    teapot.headers.emplace_back("X-Pot", "tea");
    service->scriptReply(teapot);
    UiApiReply reply;
    relayed("GET", "/vrapi/storagenodes", &reply);
    EXPECT_EQ(reply.status, 418);
    EXPECT_EQ(reply.body, "short and stout");
    EXPECT_EQ(reply.header("X-Pot"), "tea");
}

TEST_F(MachineNodeRoutes, NodeIdsMustBeUuidTexts) {
    const std::string uuid = createRandomUuidString();
    // The first text has the shape of a UUID but no hex digits. The others append an escaped
    // "?a=b" or an escaped line break with a header line to a valid UUID.
    for (const std::string& node : {std::string("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), uuid + "%3Fa=b", uuid + "%0D%0AX:%20y"}) {
        SCOPED_TRACE(node);
        UiApiReply reply;
        // The refusal comes before the relay, so nothing marked reaches the double.
        EXPECT_TRUE(relayed("PUT", "/vrapi/storagenodes/" + node, &reply).empty());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(parse(reply.body)["status"].asInt(), 5);
        EXPECT_TRUE(relayed("DELETE", "/vrapi/storagenodes/" + node).empty());
    }
}

TEST_F(MachineNodeRoutes, StoppedServiceIsAGeneralError) {
    service->stopListening();
    // Its destructor runs however the test is left, so the shared service listens again for later
    // tests.
    struct ListeningAgainAtEnd {
        ~ListeningAgainAtEnd() { service->resumeListening(); }
    } listeningAgain;
    const UiApiReply reply = request("GET", "/vrapi/storagenodes", {authHeader(user.token)});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(parse(reply.body)["status"].asInt(), 2);
    EXPECT_FALSE(errorText(reply).empty());
}

} // namespace
} // namespace zarv::test
