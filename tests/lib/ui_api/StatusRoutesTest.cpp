// The status, alert, event log and activity routes of the running agent.
#include "AgentRoutesSupport.h"

#include <future>

namespace zarv::test {
namespace {

using StatusRoutes = AgentRoutes;

// The agent's polls wait up to 10 s: what is answered within half of that did
// not wait for a poll's end, however loaded the machine.
constexpr auto kWithoutWaiting = std::chrono::seconds(5);

// Each of these must be an array in the document a token gets; without a token each but "alerts"
// must be empty.
const char* const kMembers[] = {"vaultrings", "backupJobs", "restoreJobs", "backupPlans",
                                "otherVaultrings", "events", "alerts"};

// Headers go out unchanged, so they decide how long the call blocks: without "If-None-Match", or
// with a version that is not current, the answer comes at once; with the current version it waits
// for a change or for the poll limit. The client is reached through the fixture's static member
// because this is a free function.
UiApiReply status(const HeaderList& headers) {
    return AgentRoutes::client->request("GET", "/vrapi/status", headers);
}

// Compares the whole text and returns a copy, not a reference: callers pass temporaries such as
// parse(...).body results, which are gone when the full expression ends.
Json::Value alertWithText(const Json::Value& document, const std::string& text) {
    for (const Json::Value& alert : document["alerts"])
        if (alert["text"].asString() == text)
            return alert;
    // A null value, for which isObject() is false, so callers can test for absence as well as
    // presence.
    return Json::Value();
}

// Goes from plain requests to waiting ones: the header forms accepted and refused, the document
// without a token, a poll ended by a commit, and last a poll that runs out.
TEST_F(StatusRoutes, LongPollAndItsHeaders) {
    const PoolUser made = newPoolUser();
    const UiApiReply first = status({authHeader(made.token)});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    // The version is bare decimal digits, without the quotes HTTP gives entity tags; the quoted
    // form sent back below is refused.
    EXPECT_EQ(etag.find_first_not_of("0123456789"), std::string::npos) << etag;
    const Json::Value document = parse(first.body);
    for (const char* member : kMembers)
        EXPECT_TRUE(document[member].isArray()) << member;
    // The new user's address waits for verification.
    const Json::Value alert = alertWithText(document, "Check email for " + made.user.email + " to verify the email address");
    ASSERT_TRUE(alert.isObject()) << first.body;
    // Json::Value equality compares types too, so false or "0" would fail here.
    EXPECT_EQ(alert["fromStorage"], Json::Value(0));
    EXPECT_EQ(alert["link"].asString(), "email-registration");

    // A blank or a negative value is no error: it matches no version, so the document is sent at
    // once.
    EXPECT_EQ(status({authHeader(made.token), {"If-None-Match", " "}}).status, 200);
    EXPECT_EQ(status({authHeader(made.token), {"If-None-Match", "-1"}}).status, 200);
    const UiApiReply quoted = status({authHeader(made.token), {"If-None-Match", "\"5\""}});
    EXPECT_EQ(quoted.status, 400);
    EXPECT_EQ(parse(quoted.body)["description"].asString(), "Bad cast");
    EXPECT_EQ(status({authHeader("unknown")}).status, 401);
    EXPECT_EQ(request("POST", "/vrapi/status").status, 501);

    // Without a token: alerts only.
    const Json::Value anonymous = parse(status({}).body);
    // size() is 0 for an empty array and for a missing member alike.
    for (const char* member : kMembers)
        if (std::string(member) != "alerts")
            EXPECT_EQ(anonymous[member].size(), 0u) << member;

    // A commit during a waiting poll answers it with the plan.
    const UiApiReply current = status({authHeader(made.token)});
    const std::string version = current.header("ETag");
    const std::string guid = parse(postJson("/vrapi/backupplans", parse(R"({"name": "Docs",
        "replicationCntDesired": 1, "maxFileSize": 100, "fileTypeExcludeMode": true, "versionPolicy": 4,
        "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "", "favorite": false})"),
        {authHeader(made.token)}).body)["guid"].asString();
    // Read after the create, so that a version raised by it cannot end the poll below too early.
    const std::string afterCreate = status({authHeader(made.token)}).header("ETag");
    // std::launch::async matters: a deferred call would not start before get(), and wait_for would
    // never report a timeout. The lambda holds references to locals, so the poll has to end within
    // this test.
    auto poll = std::async(std::launch::async, [&] { return status({authHeader(made.token), {"If-None-Match", afterCreate}}); });
    // Nothing signals that the poll has reached the server; the pause gives it time to be waiting
    // before the PUT.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A change alone reaches nobody; the commit does.
    HeaderList put = {authHeader(made.token), jsonContent()};
    EXPECT_EQ(request("PUT", "/vrapi/backupplans/" + guid, put, R"({"name": "Papers",
        "replicationCntDesired": 1, "maxFileSize": 100, "fileTypeExcludeMode": true, "versionPolicy": 4,
        "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "", "favorite": false})").status, 200);
    // The timeout is the wanted result: half a second after the PUT succeeded, the poll is still
    // waiting.
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Taken before the commit is sent, so the measured time covers the commit and the wake-up.
    // Staying under 5 s shows that the commit ended the poll, not its limit of up to 10 s.
    const auto committed = std::chrono::steady_clock::now();
    EXPECT_EQ(request("POST", "/vrapi/backupplans/" + guid + "/commit", {authHeader(made.token)}).status, 200);
    const UiApiReply woken = poll.get();
    EXPECT_LT(std::chrono::steady_clock::now() - committed, kWithoutWaiting);
    ASSERT_EQ(woken.status, 200);
    EXPECT_NE(woken.header("ETag"), afterCreate);
    EXPECT_NE(woken.body.find(guid), std::string::npos) << woken.body;
    (void)version;

    // Nothing changing: 304 without "ETag" after the poll limit.
    const std::string settled = status({authHeader(made.token)}).header("ETag");
    // Blocks for the whole poll limit. Any change of the status after the line above would turn
    // the 304 into a 200.
    const UiApiReply unchanged = status({authHeader(made.token), {"If-None-Match", settled}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_FALSE(unchanged.hasHeader("ETag"));
}

// Four polls take the waiting places; a fifth is answered at once instead of queueing, and
// ordinary requests are not held up.
TEST_F(StatusRoutes, AtMostFourPollsWaitAndOtherRequestsGoOn) {
    using Clock = std::chrono::steady_clock;
    const PoolUser made = newPoolUser();
    const std::string version = status({authHeader(made.token)}).header("ETag");
    // Every poll here sends the same version, so the test relies on nothing changing the status
    // until the commit at its end.
    const auto poll = [&] { return status({authHeader(made.token), {"If-None-Match", version}}); };
    std::vector<std::future<UiApiReply>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, poll));
    // All four must be waiting by now: if one were late, the fifth poll could take its place and
    // wait out the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto began = Clock::now();
    EXPECT_EQ(request("GET", "/vrapi/backupplans", {authHeader(made.token)}).status, 200);
    EXPECT_LT(Clock::now() - began, kWithoutWaiting);
    began = Clock::now();
    // The same 304 as at the limit, but without the wait: only the elapsed time tells the two
    // apart.
    EXPECT_EQ(poll().status, 304);
    EXPECT_LT(Clock::now() - began, kWithoutWaiting);

    for (auto& ended : waiting)
        EXPECT_EQ(ended.get().status, 304);
    // The places are free again: a poll waits until a commit changes the status.
    auto again = std::async(std::launch::async, poll);
    // Still waiting after 1.5 s, whereas a poll that found no place would have had its 304
    // already.
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    const std::string guid = parse(postJson("/vrapi/backupplans", parse(R"({"name": "Docs",
        "replicationCntDesired": 1, "maxFileSize": 100, "fileTypeExcludeMode": true, "versionPolicy": 4,
        "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "", "favorite": false})"),
        {authHeader(made.token)}).body)["guid"].asString();
    EXPECT_EQ(request("POST", "/vrapi/backupplans/" + guid + "/commit", {authHeader(made.token)}).status, 200);
    // 200 means the commit ended the wait; running out would give 304.
    EXPECT_EQ(again.get().status, 200);
}

TEST_F(StatusRoutes, TokensOfTwoIdentitiesInOneDocument) {
    const PoolUser a = newPoolUser();
    const PoolUser b = newPoolUser();
    const std::string textA = "Check email for " + a.user.email + " to verify the email address";
    const std::string textB = "Check email for " + b.user.email + " to verify the email address";
    // Two ways to send two tokens: one header with a comma-separated list, and the header
    // repeated.
    for (const HeaderList& headers : {HeaderList{authHeader(a.token + ", " + b.token)},
                                      HeaderList{authHeader(a.token), authHeader(b.token)}}) {
        const Json::Value document = parse(status(headers).body);
        EXPECT_TRUE(alertWithText(document, textA).isObject());
        EXPECT_TRUE(alertWithText(document, textB).isObject());
    }
    // One unknown token fails the whole request, although the other is valid.
    EXPECT_EQ(status({authHeader(a.token + ", unknown")}).status, 401);
}

// An alert's id in the path has three parts joined by underscores: the pool id, the row id and the
// "fromStorage" value, so this user's local alert ends in "_0".
TEST_F(StatusRoutes, AlertIdsAndEventLog) {
    const PoolUser made = newPoolUser();
    const HeaderList auth = {authHeader(made.token)};
    const std::string pool = made.pool.id.toString();
    const std::string text = "Check email for " + made.user.email + " to verify the email address";
    const Json::Value alert = alertWithText(parse(status(auth).body), text);
    ASSERT_TRUE(alert.isObject());
    const std::string row = std::to_string(alert["rowid"].asInt64());

    // Without the third part the id is refused, and the alert must still be listed afterwards.
    const UiApiReply shortId = request("DELETE", "/vrapi/alerts/" + pool + "_" + row, auth);
    EXPECT_EQ(shortId.status, 400);
    EXPECT_EQ(parse(shortId.body)["status"].asInt(), 5);
    EXPECT_TRUE(alertWithText(parse(status(auth).body), text).isObject());
    // Storage alerts are dismissed (rows the storage never sent: nothing to see).
    for (const std::string id : {pool + "_12_1", pool + "_x_0", pool + "__7__0"})
        EXPECT_EQ(request("DELETE", "/vrapi/alerts/" + id, auth).status, 200) << id;

    // Read after the deletes above, so the poll starts from the current version and only the
    // delete below should end it.
    const std::string etag = status(auth).header("ETag");
    auto poll = std::async(std::launch::async, [&] { return status({authHeader(made.token), {"If-None-Match", etag}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(request("DELETE", "/vrapi/alerts/" + pool + "_" + row + "_0", auth).status, 200);
    const UiApiReply woken = poll.get();
    EXPECT_EQ(woken.status, 200);
    EXPECT_FALSE(alertWithText(parse(woken.body), text).isObject());

    const UiApiReply events = request("GET", "/vrapi/eventlog", auth);
    ASSERT_EQ(events.status, 200);
    const Json::Value listed = parse(events.body);
    // Asserted, not expected, because the first entry is read next.
    ASSERT_GT(listed.size(), 0u);
    EXPECT_EQ(listed[0]["vrid"].asString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(listed[0]["date"].asString().back(), 'Z');
    // A leading plus sign is accepted, and this range covers the entire log, so the result must
    // equal the unrestricted list.
    EXPECT_EQ(parse(request("GET", "/vrapi/eventlog/range/+0/2000000000", auth).body), listed);
    // Bounds in reverse order match nothing.
    EXPECT_EQ(parse(request("GET", "/vrapi/eventlog/range/2000000000/0", auth).body).size(), 0u);
    // Bounds must be whole numbers: an exponent or a fraction is a bad cast, even where the value
    // itself would be whole, as 1e3 is.
    for (const std::string bad : {"1e3", "1.5"}) {
        const UiApiReply reply = request("GET", "/vrapi/eventlog/range/" + bad + "/2000000000", auth);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_EQ(parse(reply.body)["description"].asString(), "Bad cast") << bad;
    }
    EXPECT_EQ(request("DELETE", "/vrapi/eventlog", auth).status, 501);
}

TEST_F(StatusRoutes, ActivityRange) {
    const PoolUser made = newPoolUser();
    const HeaderList auth = {authHeader(made.token)};
    const UiApiReply none =
        request("GET", "/vrapi/status/backup/range/2013-01-15T00:00:00Z/2013-01-17T00:00:00Z", auth);
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(parse(none.body), parse(R"({"activity": []})"));
    // Both dates are bad, yet the error names the start: it is reported first. The end's error
    // shows only once the start is valid, as below.
    const UiApiReply bad = request("GET", "/vrapi/status/backup/range/yesterday/never", auth);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(errorText(bad), "Start date invalid format");
    const UiApiReply badEnd = request("GET", "/vrapi/status/backup/range/2013-01-15T00:00:00Z/never", auth);
    EXPECT_EQ(errorText(badEnd), "End date invalid format");
}

TEST_F(StatusRoutes, ScheduledPlanIsListedUntilItsScheduleIsCleared) {
    const PoolUser made = newPoolUser();
    const HeaderList auth = {authHeader(made.token)};
    const std::string guid = parse(postJson("/vrapi/backupplans", parse(R"({"name": "Docs",
        "replicationCntDesired": 1, "maxFileSize": 100, "fileTypeExcludeMode": true, "versionPolicy": 4,
        "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "", "favorite": false})"), auth).body)["guid"]
                                 .asString();
    // Fetches the status anew on each call, so the same lambda serves before and after the
    // schedule is cleared. A job counts only if both its plan and its status match.
    const auto scheduledJob = [&]() -> Json::Value {
        const Json::Value document = parse(status(auth).body);
        for (const Json::Value& job : document["backupJobs"])
            if (job["backupPlanGUID"].asString() == guid && job["status"].asInt() == 2)
                return job;
        return Json::Value();
    };
    const std::string path = "/vrapi/backupplans/" + guid + "/schedule";
    HeaderList put = auth;
    put.push_back(jsonContent());
    Json::Value schedule = parse(R"({"type": 2, "values": "0,720,1439"})");
    // The plan's guid goes into the body as well as the path.
    schedule["backupPlanGUID"] = guid;
    ASSERT_EQ(request("PUT", path, put, Json::FastWriter().write(schedule)).status, 200);
    const Json::Value job = scheduledJob();
    // The streamed status request runs only if the assertion fails.
    ASSERT_TRUE(job.isObject()) << status(auth).body;
    EXPECT_EQ(job["nextStartTime"].asString().back(), 'Z');

    // Clearing is another PUT to the same path, reusing the object with its guid; the job must
    // then be gone from the list.
    schedule["type"] = 0;
    schedule["values"] = "";
    ASSERT_EQ(request("PUT", path, put, Json::FastWriter().write(schedule)).status, 200);
    EXPECT_FALSE(scheduledJob().isObject());
}

} // namespace
} // namespace zarv::test
