// The session table, the token rules on the wire and the relay.
#include "UiApiTestSupport.h"

#include "datastore/Exceptions.h"
#include "utils/CryptoUtils.h"

namespace zarv::test {
namespace {

using ui_api::SessionManager;

// Checks sessions from the inside out: first the table alone, then its tokens in real request
// headers, then requests passed on to the storage service. The table ties one token to one
// identity and keeps the plan access of that identity, which goes when its session is removed. The
// wire tests register small routes that call the helpers of the request handlers and answer with
// what these found. They add sessions straight to the manager the routes use, so a token made in
// the test is valid in a request.
TEST(SessionManager, TokensAreRandomAndOnePerIdentity) {
    SessionManager sessions;
    const VRIdentifier identity = randomIdentity();
    const std::string token = sessions.addSession(identity);
    // Forty hex digits, which is 20 bytes of random data.
    EXPECT_EQ(token.size(), 40u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, identity.toString());
    // A second login of the same identity joins the existing session and does not replace its
    // token.
    EXPECT_EQ(sessions.addSession(identity), token);
    EXPECT_EQ(sessions.getIdentity(token), identity);

    sessions.removeSession(token);
    // An unknown token gives an invalid identity, not an exception.
    EXPECT_FALSE(sessions.getIdentity(token).isValid());
    const std::string next = sessions.addSession(identity);
    EXPECT_NE(next, token);
    EXPECT_NE(sessions.addSession(randomIdentity()), next);
}

TEST(SessionManager, AFailingRandomSourceStoresNoToken) {
    SessionManager sessions;
    const VRIdentifier identity = randomIdentity();
    // Makes every draw of random bytes fail until the source is put back.
    setRandomSourceForTesting([](unsigned char*, std::size_t) { return false; });
    const std::string token = sessions.addSession(identity);
    // Put back before the checks, as the `addSession` below needs working random bytes.
    setRandomSourceForTesting(nullptr);
    EXPECT_EQ(token, "");
    // Had the failed attempt been stored under its empty token, an empty token would now find this
    // identity.
    EXPECT_FALSE(sessions.getIdentity("").isValid());
    // Nothing was stored: the next call makes a real token.
    EXPECT_EQ(sessions.addSession(identity).size(), 40u);
    EXPECT_FALSE(sessions.getIdentity("").isValid());
}

TEST(SessionManager, PlanAccessLastGrantWinsAndLogoutDropsIt) {
    SessionManager sessions;
    const VRIdentifier identity = randomIdentity();
    const std::string token = sessions.addSession(identity);
    EXPECT_FALSE(sessions.hasPlanAccess(identity, "plan"));
    // Access is kept by identity and plan, not by token, and a later call replaces the earlier one
    // in both directions.
    sessions.grantPlanAccess(identity, "plan", true);
    EXPECT_TRUE(sessions.hasPlanAccess(identity, "plan"));
    sessions.grantPlanAccess(identity, "plan", false);
    EXPECT_FALSE(sessions.hasPlanAccess(identity, "plan"));
    sessions.grantPlanAccess(identity, "plan", true);
    // An unknown token in the list is passed over and does not keep the next one from being
    // removed.
    sessions.removeSessions({"unknown", token});
    EXPECT_FALSE(sessions.hasPlanAccess(identity, "plan"));
}

class Sessions : public UiApiTest {};

// Answers the identities its helper resolved, one per line.
Member answering(std::function<std::vector<VRIdentifier>(HTTPServerRequest&)> resolve) {
    // Takes `resolve` by value, as the returned handler outlives this call.
    return [resolve](HTTPServerRequest& request, HTTPServerResponse& response) {
        std::string text;
        for (const VRIdentifier& identity : resolve(request))
            text += identity.toString() + "\n";
        zarv::BaseRequestHandler::sendPlainText(response, text);
    };
}

TEST_F(Sessions, TokenHeadersOnTheWire) {
    start({testRoute("one", answering([](HTTPServerRequest& request) {
                         return std::vector<VRIdentifier>{ui_api::BaseRequestHandler::authenticate(request)};
                     })),
           testRoute("all", answering([](HTTPServerRequest& request) {
                         std::vector<VRIdentifier> identities;
                         // Fills the list in header order, or ends the request with 401 when one
                         // of the tokens is unknown.
                         ui_api::BaseRequestHandler::authenticateAll(request, identities);
                         return identities;
                     })),
           testRoute("logout", [](HTTPServerRequest& request, HTTPServerResponse& response) {
               std::vector<std::string> tokens;
               ui_api::BaseRequestHandler::getAuthTokens(request, tokens);
               ui_api::getSessionManager()->removeSessions(tokens);
               zarv::BaseRequestHandler::sendOk(response);
           })});
    // The same manager that the routes ask, so sessions added here count for requests on the wire.
    SessionManager& sessions = *ui_api::getSessionManager();
    const VRIdentifier a = randomIdentity(), b = randomIdentity(), c = randomIdentity();
    const std::string ta = sessions.addSession(a), tb = sessions.addSession(b), tc = sessions.addSession(c);

    EXPECT_EQ(client.request("GET", "/vrapi/test/one", {authHeader(ta)}).body, a.toString() + "\n");
    // The null identity prints as empty text, so only the line end remains.
    EXPECT_EQ(client.request("GET", "/vrapi/test/one").body, "\n"); // no header: the null identity
    EXPECT_TRUE(trace.hasLine("request missing auth header"));
    // An empty header is not the same as a missing one: the missing one gives the null identity,
    // the empty one 401.
    EXPECT_EQ(client.request("GET", "/vrapi/test/one", {authHeader("")}).status, 401);
    // Both tokens are valid, but this helper accepts just one.
    EXPECT_EQ(client.request("GET", "/vrapi/test/one", {authHeader(ta + ", " + tb)}).status, 401);

    // The order is that of the headers, then of the tokens within each: `tc` from the first, `ta`
    // and `tb` from the second.
    EXPECT_EQ(client.request("GET", "/vrapi/test/all", {authHeader(tc), authHeader(ta + ", " + tb)}).body,
              c.toString() + "\n" + a.toString() + "\n" + b.toString() + "\n");
    // One unknown token spoils the request, even next to a valid one.
    EXPECT_EQ(client.request("GET", "/vrapi/test/all", {authHeader(ta), authHeader("unknown")}).status, 401);
    // No identities and so no lines at all, where the single form above answered one empty line.
    EXPECT_EQ(client.request("GET", "/vrapi/test/all").body, "");

    // The second header holds an empty entry and the unknown "x" before `tc`. Neither stops the
    // logout, and all three sessions end.
    EXPECT_EQ(client.request("POST", "/vrapi/test/logout", {authHeader(ta + ", " + tb), authHeader(" ,x, " + tc)}).status,
              200);
    for (const std::string& token : {ta, tb, tc})
        EXPECT_FALSE(sessions.getIdentity(token).isValid());
}

TEST_F(Sessions, DatabaseSessionNeedsAnIdentityWithACatalog) {
    start({testRoute("db", [](HTTPServerRequest& request, HTTPServerResponse& response) {
        ui_api::BaseRequestHandler::getRequestSession(request);
        zarv::BaseRequestHandler::sendOk(response);
    })});
    EXPECT_EQ(client.request("GET", "/vrapi/test/db").status, 401);
    // This identity is logged in but has no catalog, so the failure is 500 with status 1 and not
    // 401.
    const UiApiReply reply = client.request("GET", "/vrapi/test/db", {authHeader(login())});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(parse(reply.body)["status"].asInt(), 1);
    EXPECT_EQ(parse(reply.body)["extended_description"].asString(), "");
}

TEST_F(Sessions, RelayReachesTheStorageServiceUnchanged) {
    // Registered by hand, as the relay must be reached under "/vrapi/echo" and `testRoute` serves
    // below "/vrapi/test/".
    start({ui_api::UIRequestHandlerFactory::Registration{
        UriElements("", {"vrapi", "echo"}), [](const HTTPServerRequest&, const std::vector<std::string>& segments) {
            return new FunctionHandler(segments, ui_api::BaseRequestHandler::passThru, RouteAccess::session);
        }}});
    const std::string token = login();
    const UiApiReply reply = client.request(
        "POST", "/vrapi/echo",
        {authHeader(token), {"Content-Type", "application/json"}, {"X-Custom", "kept"}, {"TE", "trailers"}},
        "{\"k\": 2}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"k\": 2}");
    EXPECT_EQ(reply.header("X-Echo-Method"), "POST");
    const std::vector<RecordedRequest> arrived = service.requests();
    // The login may have left requests of its own, so the relayed one is taken from the end of the
    // list.
    ASSERT_FALSE(arrived.empty());
    const RecordedRequest& relayed = arrived.back();
    EXPECT_EQ(relayed.method, "POST");
    EXPECT_EQ(relayed.path, "/vrapi/echo");
    EXPECT_EQ(relayed.body, "{\"k\": 2}");
    EXPECT_EQ(relayed.header("X-Custom"), "kept");
    EXPECT_EQ(relayed.header("Content-Type"), "application/json");
    // The session token is for the agent alone and does not travel on. "TE" speaks only of a
    // single connection, so it is dropped as well, while "X-Custom" passes.
    EXPECT_FALSE(relayed.hasHeader("X-VR-Auth"));
    EXPECT_FALSE(relayed.hasHeader("TE"));

    // A storage service that cannot be reached gives status 2 with a description, unlike the
    // missing catalog above with status 1 and none.
    service.stopListening();
    const UiApiReply failed = client.request("GET", "/vrapi/echo", {authHeader(token)});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(parse(failed.body)["status"].asInt(), 2);
    EXPECT_FALSE(parse(failed.body)["extended_description"].asString().empty());
}

} // namespace
} // namespace zarv::test
