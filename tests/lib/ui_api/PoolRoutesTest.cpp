// The pool and account routes of the running agent against the storage and
// registration doubles.
#include "AgentRoutesSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/VaultRingStore.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "utils/MachineIdentity.h"

#include "utils/CryptoUtils.h"

#include <Poco/File.h>
#include <openssl/rand.h>

#include <fstream>

namespace zarv::test {
namespace {

using PoolRoutes = AgentRoutes;

// Exercises the pool and account routes from creation and login through enabling, unjoining and
// password reset to e-mail verification. Requests go to the agent over HTTP; the effects are then
// looked up in the storage double, the registration double, and the agent's own registry, catalog
// files and log. Scripted replies make the service refuse a step, to show that the agent changes
// nothing locally in that case. The local part of enable, disable and unjoin follows the reply, so
// tests wait for it. Agent and doubles are shared within a suite, so tests make their own users
// and pools and clear the record before counting requests.
const std::string kNullPool = "00000000-0000-0000-0000-000000000000";

// The agent and the service use the same path for a forwarded join, so the result serves both for
// sending a request and for counting it at the double.
std::string poolPath(const VaultRingID& pool, const std::string& last) {
    return "/vrapi/vaultrings/" + pool.toString() + "/" + last;
}

Json::Value credentials(const std::string& name, const std::string& password) {
    Json::Value body(Json::objectValue);
    body["name"] = name;
    body["password"] = password;
    return body;
}

// Whether the agent's backup registry lists the pool's identities as enabled
// (read from this process, on the agent's files).
bool enabledLocally(const VaultRingID& pool) {
    // The connector and codec calls must come before the database is opened. The function-local
    // static runs them once per process, however often waitUntil() polls this function.
    static const bool ready = [] {
        data::registerPooledSqliteConnector();
        data::requireCodec();
        return true;
    }();
    (void)ready;
    Poco::Data::Session session = data::openBackupRegistryDatabase();
    data::backup::VaultRingStore store(&session);
    std::list<VRIdentifier> enabled;
    // A failed read is recorded as a test failure but does not stop the search. This holds inside
    // waitUntil() too: one failed poll fails the test even if a later one succeeds.
    EXPECT_TRUE(store.getEnabledIdentifiers(enabled)) << store.getLastError();
    for (const VRIdentifier& identity : enabled)
        if (identity.vaultringID == pool)
            return true;
    return false;
}

// Counts exact path matches whatever the method, so other requests of the agent do not disturb the
// number, but a GET on the same path would count like a POST.
std::size_t requestsTo(const std::string& path) {
    std::size_t count = 0;
    for (const RecordedRequest& recorded : AgentRoutes::service->requests())
        count += recorded.path == path;
    return count;
}

TEST_F(PoolRoutes, UserCreationLoginAndLogout) {
    const PoolUser made = newPoolUser({{3, "blue"}});
    ASSERT_EQ(made.token.size(), 40u);
    const std::string login = poolPath(made.pool.id, "login");

    // A wrong password is 401 with an empty body, while a body without a password is 400 with a
    // text that names the missing field.
    const UiApiReply wrong = postJson(login, credentials(made.user.email, "wrong"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "");
    Json::Value noPassword(Json::objectValue);
    noPassword["name"] = made.user.email;
    const UiApiReply missing = postJson(login, noPassword);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(errorText(missing), "missing password");
    // The pool id is checked before any body is read.
    const UiApiReply nullPool = request("POST", "/vrapi/vaultrings/" + kNullPool + "/login");
    EXPECT_EQ(nullPool.status, 500);
    EXPECT_EQ(errorText(nullPool), "invalid VaultringID");

    const UiApiReply first = postJson(login, credentials(made.user.email, made.user.password));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(parse(first.body)["displayName"].asString(), "Ann");
    EXPECT_TRUE(parse(first.body)["emailVerified"].isBool());
    const UiApiReply second = postJson(login, credentials(made.user.email, made.user.password));
    // A login during a running session returns the existing token. Both logins therefore get the
    // one that newPoolUser() already holds.
    EXPECT_EQ(first.header("X-VR-Auth"), made.token);
    EXPECT_EQ(second.header("X-VR-Auth"), made.token);

    const UiApiReply user = request("GET", "/vrapi/user", {authHeader(made.token)});
    ASSERT_EQ(user.status, 200) << user.body;
    const Json::Value account = parse(user.body);
    EXPECT_EQ(account["name"].asString(), made.user.email);
    // Secrets are not given back: the password is empty and the stored answer "blue" appears as
    // "dummydata", while the question's index 3 is kept.
    EXPECT_EQ(account["password"].asString(), "");
    EXPECT_EQ(account["recoveryData"][0]["answer"].asString(), "dummydata");
    EXPECT_EQ(account["recoveryData"][0]["index"].asInt(), 3);
    // Parsing the ID and writing it again must give the same text, which shows that it is a
    // well-formed ID in its usual spelling.
    EXPECT_EQ(UserID(account["userId"].asString()).toString(), account["userId"].asString());

    // One log-out ends the session both logins share; two tokens in one header both end.
    const PoolUser other = newPoolUser();
    // A missing token is refused with 401, whereas an unknown one, further below, is accepted.
    EXPECT_EQ(request("POST", "/vrapi/vaultrings/logout").status, 401);
    EXPECT_EQ(request("POST", "/vrapi/vaultrings/logout", {authHeader(made.token + ", " + other.token)}).status, 200);
    EXPECT_EQ(request("GET", "/vrapi/user", {authHeader(made.token)}).status, 401);
    EXPECT_EQ(request("GET", "/vrapi/user", {authHeader(other.token)}).status, 401);
    // Unknown tokens are ignored.
    EXPECT_EQ(request("POST", "/vrapi/vaultrings/logout", {authHeader("unknown")}).status, 200);
}

// POST /vrapi/vaultrings: a pool of that name and a new user "Bo".
Json::Value creationBody(const std::string& poolName, const std::string& userPassword = "user password") {
    Json::Value body(Json::objectValue);
    body["vaultring"]["name"] = poolName;
    body["vaultring"]["password"] = AgentRoutes::kCommunityPassword;
    body["vaultring"]["passphrase"] = "phrase";
    // A random address on each call keeps the accounts of different tests apart.
    body["useraccount"]["name"] = "user-" + createRandomUuidString() + "@example.org";
    body["useraccount"]["password"] = userPassword;
    body["useraccount"]["displayName"] = "Bo";
    body["useraccount"]["recoveryData"] = Json::Value(Json::arrayValue);
    return body;
}

TEST_F(PoolRoutes, PoolCreationOpensASession) {
    const Json::Value body = creationBody("Office");
    const UiApiReply created = postJson("/vrapi/vaultrings", body);
    ASSERT_EQ(created.status, 200) << created.body;
    const VaultRingID pool(parse(created.body)["vaultring"]["ID"].asString());
    EXPECT_FALSE(pool.isNull());
    EXPECT_TRUE(service->pool(pool).has_value());
    // The creation reply already carries a session token, so the new user reaches the account
    // without a login.
    const UiApiReply user = request("GET", "/vrapi/user", {authHeader(created.header("X-VR-Auth"))});
    EXPECT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(parse(user.body)["displayName"].asString(), "Bo");
}

TEST_F(PoolRoutes, PathPoolMustBeTheTokensPool) {
    const PoolUser made = newPoolUser();
    const PoolUser other = newPoolUser();
    service->clearRequests();
    // The record of the registration double is not cleared, so its size before the loop is kept
    // for comparison.
    const std::size_t registrations = registration->requests().size();
    for (const std::string last : {"registeremail", "verifyemail", "enable", "disable", "unjoin"}) {
        // The token is valid but belongs to another pool than the path. That is 400 with status 5
        // and the path's pool ID as text. A missing token is 401 even when the path is right.
        const UiApiReply reply = postJson(poolPath(other.pool.id, last), Json::Value(Json::objectValue),
                                          {authHeader(made.token)});
        EXPECT_EQ(reply.status, 400) << last;
        EXPECT_EQ(parse(reply.body)["status"].asInt(), 5) << last;
        EXPECT_EQ(errorText(reply), other.pool.id.toString()) << last;
        const UiApiReply none = postJson(poolPath(made.pool.id, last), Json::Value(Json::objectValue));
        EXPECT_EQ(none.status, 401) << last;
    }
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(registration->requests().size(), registrations);
    // The refused calls, among them disable and unjoin, have changed neither the agent's registry
    // nor the other pool's state at the service.
    EXPECT_TRUE(enabledLocally(made.pool.id));
    EXPECT_TRUE(enabledLocally(other.pool.id));
    EXPECT_TRUE(service->pool(other.pool.id)->enabled);
    EXPECT_TRUE(service->pool(other.pool.id)->joined);
}

TEST_F(PoolRoutes, EnableAndDisableFollowTheService) {
    const PoolUser made = newPoolUser();
    const std::string disable = poolPath(made.pool.id, "disable");
    const std::string enable = poolPath(made.pool.id, "enable");

    // The scripted 500 takes the place of the double's own handling, so the pool stays enabled
    // there. The agent passes the failure on and must leave its registry alone as well.
    service->scriptReply(ScriptedReply::jsonError(500, "no"));
    EXPECT_EQ(request("POST", disable, {authHeader(made.token)}).status, 500);
    EXPECT_TRUE(service->pool(made.pool.id)->enabled);
    EXPECT_TRUE(enabledLocally(made.pool.id));

    const UiApiReply disabled = request("POST", disable, {authHeader(made.token), {"X-Extra", "1"}});
    EXPECT_EQ(disabled.status, 200) << disabled.body;
    EXPECT_FALSE(service->pool(made.pool.id)->enabled);
    // The local step runs after the reply.
    EXPECT_TRUE(waitUntil([&] { return !enabledLocally(made.pool.id); }));
    ScriptedReply refused = ScriptedReply::jsonError(409, "busy");
    refused.headers.push_back({"X-Service", "kept"});
    service->scriptReply(refused);
    // The service's refusal reaches the client with its status and its own header, and the
    // registry keeps the pool disabled. The next request is not scripted, so the double handles it
    // and the pool is enabled on both sides.
    const UiApiReply passed = request("POST", enable, {authHeader(made.token)});
    EXPECT_EQ(passed.status, 409);
    EXPECT_EQ(passed.header("X-Service"), "kept");
    EXPECT_FALSE(enabledLocally(made.pool.id));
    EXPECT_EQ(request("POST", enable, {authHeader(made.token)}).status, 200);
    EXPECT_TRUE(service->pool(made.pool.id)->enabled);
    EXPECT_TRUE(waitUntil([&] { return enabledLocally(made.pool.id); }));
}

TEST_F(PoolRoutes, UnjoinRemovesThePoolOnlyAfterTheServiceAgreed) {
    const PoolUser made = newPoolUser();
    const std::string unjoin = poolPath(made.pool.id, "unjoin");
    const UserID user(parse(request("GET", "/vrapi/user", {authHeader(made.token)}).body)["userId"].asString());
    // The catalog's path depends on pool, user and machine. getMachineID() runs in the test's
    // process and must give the same ID as in the agent; the assertion that the file exists
    // confirms this.
    const VRIdentifier identity(made.pool.id, user, getMachineID());
    const std::string catalog = data::backupDatabasePath(identity);
    ASSERT_TRUE(Poco::File(catalog).exists()) << catalog;

    service->scriptReply(ScriptedReply::jsonError(404, "unknown vaultring"));
    // A 404 from the service is not taken to mean that the pool is gone already: catalog and
    // session both stay.
    EXPECT_EQ(request("POST", unjoin, {authHeader(made.token)}).status, 404);
    EXPECT_TRUE(Poco::File(catalog).exists());
    EXPECT_EQ(request("GET", "/vrapi/user", {authHeader(made.token)}).status, 200);

    EXPECT_EQ(request("POST", unjoin, {authHeader(made.token)}).status, 200);
    EXPECT_FALSE(service->pool(made.pool.id)->joined);
    // The local step runs after the reply: the token ends with the catalog.
    EXPECT_TRUE(waitUntil([&] { return !Poco::File(catalog).exists(); }));
    EXPECT_EQ(request("GET", "/vrapi/user", {authHeader(made.token)}).status, 401);
}

TEST_F(PoolRoutes, RecoveryQuestionsAndPasswordReset) {
    const PoolUser made = newPoolUser({{3, "blue"}, {7, "rex"}});
    const PoolUser plain = newPoolUser();
    const std::string questions = poolPath(made.pool.id, "resetquestions");

    // Three cases without questions are told apart: no userid is 400, an unknown address is 500
    // with an empty body, and a user who has set none gets an empty array.
    const UiApiReply noUser = request("GET", questions);
    EXPECT_EQ(noUser.status, 400);
    EXPECT_EQ(errorText(noUser), "");
    const UiApiReply listed = request("GET", questions + "?userid=" + made.user.email);
    ASSERT_EQ(listed.status, 200) << listed.body;
    // The indexes alone are given, since this request needs no login and the answers are what the
    // reset checks.
    EXPECT_EQ(parse(listed.body)["recoveryIndexes"], parse("[3, 7]"));
    const UiApiReply none = request("GET", poolPath(plain.pool.id, "resetquestions") + "?userid=" + plain.user.email);
    EXPECT_EQ(parse(none.body), parse(R"({"recoveryIndexes": []})")) << none.status;
    const UiApiReply unknown = request("GET", questions + "?userid=nobody@example.org");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, "");

    const UiApiReply nullPool = postJson("/vrapi/vaultrings/" + kNullPool + "/resetUserPassword", {});
    // Login answers the same null ID with 500. Here it is 400, with the ID itself as text.
    EXPECT_EQ(nullPool.status, 400);
    EXPECT_EQ(errorText(nullPool), kNullPool);
    Json::Value reset(Json::objectValue);
    reset["name"] = made.user.email;
    reset["password"] = "new password";
    reset["recoveryData"] = parse(R"([{"index": 3, "answer": "blue"}, {"index": 7, "answer": "cat"}])");
    const std::string resetPath = poolPath(made.pool.id, "resetUserPassword");
    // One correct answer is not enough: question 3 matches but question 7 was set to "rex", not
    // "cat". Once the second entry is corrected, the same body is accepted.
    EXPECT_EQ(postJson(resetPath, reset).status, 401);
    reset["recoveryData"][1]["answer"] = "rex";
    const UiApiReply done = postJson(resetPath, reset);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(parse(done.body)["displayName"].asString(), "Ann");
    // A successful reset also opens a session, so the reply carries a token as a login does.
    EXPECT_EQ(done.header("X-VR-Auth").size(), 40u);
    EXPECT_EQ(postJson(poolPath(made.pool.id, "login"), credentials(made.user.email, "new password")).status, 200);
}

// Compares the whole alert text including the address, so alerts for the old and the new address
// of one account can be told apart.
bool hasRegistrationAlert(const std::string& token, const std::string& email) {
    const Json::Value document = AgentRoutes::parse(AgentRoutes::request("GET", "/vrapi/status", {authHeader(token)}).body);
    for (const Json::Value& alert : document["alerts"])
        if (alert["text"].asString() == "Check email for " + email + " to verify the email address")
            return true;
    return false;
}

TEST_F(PoolRoutes, EmailRegistrationAlertFollowsTheAccount) {
    const PoolUser made = newPoolUser();
    ASSERT_TRUE(hasRegistrationAlert(made.token, made.user.email));

    const std::string newEmail = "user-" + createRandomUuidString() + "@example.org";
    Json::Value change(Json::objectValue);
    change["oldPassword"] = made.user.password;
    change["useraccount"]["name"] = newEmail;
    HeaderList headers = {authHeader(made.token), jsonContent()};
    const UiApiReply changed = request("PUT", "/vrapi/user", headers, Json::FastWriter().write(change));
    ASSERT_EQ(changed.status, 200) << changed.body;
    // Changing the address adds an alert for the new one and leaves the alert for the old one in
    // place.
    EXPECT_TRUE(hasRegistrationAlert(made.token, newEmail));
    EXPECT_TRUE(hasRegistrationAlert(made.token, made.user.email));

    EXPECT_EQ(postJson(poolPath(made.pool.id, "registeremail"), Json::Value(Json::objectValue),
                       {authHeader(made.token)}).status, 200);
    // The registration double stands in for the mailbox: the token that verifyemail needs is read
    // from it by address.
    const auto token = registration->verificationToken(newEmail);
    ASSERT_TRUE(token.has_value());
    Json::Value verify(Json::objectValue);
    verify["token"] = *token;
    EXPECT_EQ(postJson(poolPath(made.pool.id, "verifyemail"), verify, {authHeader(made.token)}).status, 200);
    // Verification removes the alert for the address that was verified.
    EXPECT_FALSE(hasRegistrationAlert(made.token, newEmail));
}

// An agent whose random source fails while a flag file exists.
class FailingRandomSource : public AgentRoutes {
public:
    // After the fork the two processes no longer share memory, so the test switches the failure on
    // and off through a file that both can see.
    static std::string flagPath() { return environment->root() + "/random-source-fails"; }
    static void SetUpTestSuite() {
        // Set before the agent forks; the child keeps it, this process drops it.
        setRandomSourceForTesting([](unsigned char* out, std::size_t count) {
            // The environment is tested first because the source may be asked for bytes before it
            // exists, and flagPath() dereferences it. Without the flag file the bytes come from
            // RAND_bytes, which returns 1 on success.
            return !(environment && Poco::File(flagPath()).exists()) && RAND_bytes(out, static_cast<int>(count)) == 1;
        });
        AgentRoutes::SetUpTestSuite();
        setRandomSourceForTesting(nullptr);
    }
};

TEST_F(FailingRandomSource, ALoginGetsNoTokenWithoutRandomBytes) {
    const PoolUser made = newPoolUser();
    // The session must end first. Otherwise the login would return the existing token and would
    // not need random bytes.
    ASSERT_EQ(request("POST", "/vrapi/vaultrings/logout", {authHeader(made.token)}).status, 200);
    const std::string login = poolPath(made.pool.id, "login");
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // login is sent.
    std::ofstream(flagPath()).put('x');
    const UiApiReply refused = postJson(login, credentials(made.user.email, made.user.password));
    // Removed before the checks, so the failure covers this one login and the later one can
    // succeed.
    Poco::File(flagPath()).remove();
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(parse(refused.body)["status"].asInt(), 2);
    EXPECT_FALSE(refused.hasHeader("X-VR-Auth"));
    // A login without random bytes must not leave a session under an empty token either.
    EXPECT_EQ(request("GET", "/vrapi/user", {authHeader("")}).status, 401);
    const UiApiReply accepted = postJson(login, credentials(made.user.email, made.user.password));
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.header("X-VR-Auth").size(), 40u);
}

TEST_F(PoolRoutes, PoolCreationChecksTheAccountFirstAndLeavesAPoolItsUserCanFinish) {
    // The random name lets the test find this pool again among those other tests have left at the
    // double.
    const std::string name = "Pool " + createRandomUuidString();
    Json::Value body = creationBody(name, "");
    service->clearRequests();
    const UiApiReply empty = postJson("/vrapi/vaultrings", body);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(parse(empty.body)["status"].asInt(), 0);
    EXPECT_EQ(errorText(empty), "invalid password");
    // A count of zero shows that the account was refused before the agent asked the service for a
    // pool.
    EXPECT_EQ(requestsTo("/vrapi/vaultrings"), 0u);

    body["useraccount"]["password"] = "user password";
    body["useraccount"]["recoveryData"] = Json::Value(Json::arrayValue);
    Json::Value emptyAnswer;
    emptyAnswer["index"] = 4;
    emptyAnswer["answer"] = "";
    // The password is valid now, so the check of the answers is reached. An empty answer is
    // refused before anything is sent, too.
    body["useraccount"]["recoveryData"].append(emptyAnswer);
    const UiApiReply unanswered = postJson("/vrapi/vaultrings", body);
    EXPECT_EQ(unanswered.status, 400);
    EXPECT_EQ(errorText(unanswered), "invalid recoveryData::answer");
    EXPECT_EQ(requestsTo("/vrapi/vaultrings"), 0u);
    body["useraccount"]["recoveryData"] = Json::Value(Json::arrayValue);

    // The service makes the pool, then refuses the first user's profile.
    body["useraccount"]["password"] = "user password";
    service->scriptPutReply(1, ScriptedReply{ScriptedReply::Action::Reply, 500});
    const UiApiReply failed = postJson("/vrapi/vaultrings", body);
    EXPECT_EQ(failed.status, 500) << failed.body;
    std::optional<DoublePool> made;
    // The failed reply is not relied on for the new pool's ID, so the pool is looked up at the
    // double by its unique name.
    for (const DoublePool& pool : service->pools())
        if (pool.name == name)
            made = pool;
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(waitForText(agentLogPath(), "pool " + made->id.toString() + " created at the storage service, its first user not: "));
    // The pool remains in the agent's list, where a client can find its ID after the failure.
    EXPECT_NE(request("GET", "/vrapi/vaultrings").body.find(made->id.toString()), std::string::npos);

    NewUser user;
    user.email = body["useraccount"]["name"].asString();
    user.displayName = "Bo";
    // The same address is accepted for a new user with the pool's password, so the failed attempt
    // has not blocked it and the pool is usable.
    EXPECT_EQ(createUser(*client, made->id.toString(), kCommunityPassword, user).size(), 40u);
}

TEST_F(PoolRoutes, ForwardedListAndJoin) {
    const DoublePool pool = service->addPool("Left", kCommunityPassword, false);
    // Neither a list nor a join needs a session: both succeed with a token the agent does not
    // know.
    const UiApiReply listed = request("GET", "/vrapi/vaultrings", {authHeader("unknown")});
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(pool.id.toString()), std::string::npos);
    service->clearRequests();
    EXPECT_EQ(request("POST", poolPath(pool.id, "join"), {authHeader("anything")}).status, 200);
    EXPECT_TRUE(service->pool(pool.id)->joined);
    ASSERT_EQ(requestsTo(poolPath(pool.id, "join")), 1u);
    // The token is removed before forwarding. The assertion above ensures that the record is not
    // empty when back() is called.
    EXPECT_FALSE(service->requests().back().hasHeader("X-VR-Auth"));
}

} // namespace
} // namespace zarv::test
