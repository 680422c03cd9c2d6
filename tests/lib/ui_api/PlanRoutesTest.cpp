// The plan, schedule, rule and file type routes of the running agent.
#include "AgentRoutesSupport.h"

#include <Poco/File.h>
#include <Poco/String.h>

#include <set>

namespace zarv::test {
namespace {

// Drives the plan, schedule, selection rule, file type and favourites routes over HTTP and checks
// both the HTTP status and the status number or text inside the JSON body. SetUp makes a new pool
// user, so the lists a test counts hold nothing from earlier tests. Tests create plans first and
// build the later paths from the returned guid. Where path and body can name different plans, the
// tests send contradicting values and read the result back to see which one counted. A second pool
// user supplies the view of another identity.
class PlanRoutes : public AgentRoutes {
protected:
    void SetUp() override { user = newPoolUser(); }

    HeaderList auth() const { return {authHeader(user.token)}; }

    // A complete plan body. The name is worked into the sharing password, so "Docs" gives
    // "secret-of-Docs", which a test can search for in replies to another identity.
    static Json::Value plan(const std::string& name) {
        return parse(R"({"name": ")" + name + R"(", "replicationCntDesired": 1, "maxFileSize": 100,
            "fileTypeExcludeMode": true, "versionPolicy": 4, "versionPolicyParams": "", "sharingPolicy": 0,
            "sharingPassword": "secret-of-)" + name + R"(", "favorite": false})");
    }

    // An empty token stands for the fixture's user. A refused creation is recorded as a failure
    // without ending the test, and the returned guid is then whatever the reply holds.
    std::string addPlan(const std::string& name, const std::string& token = {}) {
        const UiApiReply reply = postJson("/vrapi/backupplans", plan(name), {authHeader(token.empty() ? user.token : token)});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse(reply.body)["guid"].asString();
    }

    // Takes the method as a parameter so that loops over PUT and DELETE can share it, and sends
    // the fixture user's token.
    UiApiReply send(const std::string& method, const std::string& path, const Json::Value& body) const {
        HeaderList headers = auth();
        headers.push_back(jsonContent());
        return request(method, path, headers, Json::FastWriter().write(body));
    }

    PoolUser user;
};

TEST_F(PlanRoutes, PlansAreCreatedChangedAndDeleted) {
    const std::string docs = addPlan("Docs");
    const std::string music = addPlan("Music");
    EXPECT_EQ(docs.size(), 36u);

    // A name already in use is refused with status 4, both on creation here and on renaming below.
    // The two cases differ in their text.
    const UiApiReply twice = postJson("/vrapi/backupplans", plan("Docs"), auth());
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(parse(twice.body)["status"].asInt(), 4);
    EXPECT_EQ(errorText(twice), "name 'Docs' already in use.");

    Json::Value renamed = plan("Music");
    const UiApiReply clash = send("PUT", "/vrapi/backupplans/" + docs, renamed);
    EXPECT_EQ(clash.status, 400);
    EXPECT_EQ(parse(clash.body)["status"].asInt(), 4);
    EXPECT_EQ(errorText(clash), "cannot use name 'Music', already in use for another backup plan");

    // The body's "guid" does not choose the plan.
    Json::Value other = plan("Papers");
    other["guid"] = music;
    // The path names Docs while the body carries the guid of Music. Docs becomes Papers, Music
    // keeps its name, and the list still holds two plans.
    EXPECT_EQ(send("PUT", "/vrapi/backupplans/" + docs, other).status, 200);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/" + docs, auth()).body)["name"].asString(), "Papers");
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/" + music, auth()).body)["name"].asString(), "Music");
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans", auth()).body).size(), 2u);

    // A guid in capitals is not accepted as another spelling of the same plan. It gets status 5.
    const UiApiReply upper = request("GET", "/vrapi/backupplans/" + Poco::toUpper(docs), auth());
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(parse(upper.body)["status"].asInt(), 5);

    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + docs, auth()).status, 200);
    const UiApiReply gone = request("GET", "/vrapi/backupplans/" + docs, auth());
    EXPECT_EQ(gone.status, 400);
    // The error text for a plan that cannot be found is the bare guid.
    EXPECT_EQ(errorText(gone), docs);
    // Commit still succeeds for the deleted Docs, just as for the existing Music, whereas a guid
    // that never belonged to a plan gets 400 with status 5. The agent therefore has to tell
    // deleted plans from unknown ones.
    EXPECT_EQ(request("POST", "/vrapi/backupplans/" + docs + "/commit", auth()).status, 200);
    EXPECT_EQ(request("POST", "/vrapi/backupplans/" + music + "/commit", auth()).status, 200);
    const UiApiReply never = request("POST", "/vrapi/backupplans/" + createRandomUuidString() + "/commit", auth());
    EXPECT_EQ(never.status, 400);
    EXPECT_EQ(parse(never.body)["status"].asInt(), 5);
}

TEST_F(PlanRoutes, AnotherIdentityReachesOnlyItsOwnCatalog) {
    const std::string docs = addPlan("Docs");
    const PoolUser other = newPoolUser();
    const HeaderList otherAuth = {authHeader(other.token)};
    // The list path names no plan, while the schedule path names one of the owner's. The status is
    // left open here; what matters is that the owner's sharing password does not appear in the
    // body.
    for (const std::string& path : {std::string("/vrapi/backupplans"), "/vrapi/backupplans/" + docs + "/schedule"}) {
        const UiApiReply reply = request("GET", path, otherAuth);
        EXPECT_EQ(reply.body.find("secret-of-Docs"), std::string::npos) << path;
    }
    EXPECT_EQ(request("GET", "/vrapi/backupplans/" + docs, otherAuth).status, 400);
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + docs, otherAuth).status, 400);
    // The owner can still fetch the plan, which shows that the DELETE from the other identity
    // removed nothing.
    EXPECT_EQ(request("GET", "/vrapi/backupplans/" + docs, auth()).status, 200);

    // A rule or alert of the owner is unknown to the other identity.
    const std::string folder = environment->root();
    Json::Value rule(Json::objectValue);
    rule["isExclude"] = false;
    // The environment's root serves as the rule's path because it exists. A missing folder would
    // be answered with 409.
    rule["rule"] = folder;
    const UiApiReply added = send("POST", "/vrapi/backupplans/" + docs + "/fileselectionrule", rule);
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string rulePath =
        "/vrapi/backupplans/" + docs + "/fileselectionrule/" + std::to_string(parse(added.body)["id"].asInt());
    EXPECT_EQ(request("DELETE", rulePath, otherAuth).status, 400);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/fileselectionrules", otherAuth).body).size(), 0u);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/fileselectionrules", auth()).body).size(), 1u);
    const Json::Value alerts = parse(request("GET", "/vrapi/status", auth()).body)["alerts"];
    ASSERT_GT(alerts.size(), 0u);
    // An alert id joins the pool ID, the row id and a final number with underscores: row 12 gives
    // "<pool>_12_0".
    const std::string alertId = user.pool.id.toString() + "_" + std::to_string(alerts[0]["rowid"].asInt64()) + "_0";
    // The reply is 200 although nothing is deleted, so the status proves nothing here. The check
    // that counts is the unchanged number of alerts in the owner's status document.
    EXPECT_EQ(request("DELETE", "/vrapi/alerts/" + alertId, otherAuth).status, 200);
    EXPECT_EQ(parse(request("GET", "/vrapi/status", auth()).body)["alerts"].size(), alerts.size());

    // The owner sees its sharing password.
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/" + docs, auth()).body)["sharingPassword"].asString(),
              "secret-of-Docs");
}

TEST_F(PlanRoutes, Schedules) {
    const std::string docs = addPlan("Docs");
    const std::string path = "/vrapi/backupplans/" + docs + "/schedule";
    const UiApiReply empty = request("GET", path, auth());
    ASSERT_EQ(empty.status, 200) << empty.body;
    // A plan without a schedule yields a full document with type 0 and empty values, not an error.
    EXPECT_EQ(parse(empty.body), parse(R"({"backupPlanGUID": ")" + docs + R"(", "type": 0, "values": ""})"));
    // What GET gave for a plan without schedule is accepted back.
    EXPECT_EQ(send("PUT", path, parse(empty.body)).status, 200);

    const std::string other = addPlan("Other");
    Json::Value schedule = parse(R"({"type": 2, "values": "0,720,1439"})");
    // The body names Other while the path names Docs. The path decides: Docs gets the three values
    // and Other stays at type 0.
    schedule["backupPlanGUID"] = other;
    EXPECT_EQ(send("PUT", path, schedule).status, 200);
    EXPECT_EQ(parse(request("GET", path, auth()).body)["values"].asString(), "0,720,1439");
    EXPECT_EQ(parse(request("GET", path, auth()).body)["backupPlanGUID"].asString(), docs);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/" + other + "/schedule", auth()).body)["type"].asInt(), 0);

    struct Case {
        int type;
        std::string values;
        int status;
        std::string text;
    };
    // Status 4 stands for values that do not fit the type, such as 1440 for type 2, one above the
    // 1439 accepted earlier, or a value given with type 0. Status 3 stands for a missing value, as
    // in the gap of "30,,60" or the empty text for type 1. Where the expected text is empty, the
    // reply's text is not compared.
    const std::vector<Case> refused = {
        {2, "1440", 4, "Invalid schedule entry, type =2 value = 1440"},
        {1, "0", 4, ""},
        {0, "5", 4, ""},
        {2, "30,,60", 3, ""},
        {1, "", 3, ""},
    };
    for (const Case& c : refused) {
        Json::Value body(Json::objectValue);
        body["backupPlanGUID"] = docs;
        body["type"] = c.type;
        body["values"] = c.values;
        const UiApiReply reply = send("PUT", path, body);
        EXPECT_EQ(reply.status, 400) << c.type << " " << c.values;
        EXPECT_EQ(parse(reply.body)["status"].asInt(), c.status) << c.type << " " << c.values;
        if (!c.text.empty())
            EXPECT_EQ(errorText(reply), c.text);
    }
    // None of the refused bodies has replaced the schedule stored before the loop.
    EXPECT_EQ(parse(request("GET", path, auth()).body)["values"].asString(), "0,720,1439");

    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + docs, auth()).status, 200);
    EXPECT_EQ(parse(request("GET", path, auth()).body)["status"].asInt(), 5);
    // This body was accepted earlier, so the refusal comes from the deleted plan and not from the
    // schedule.
    EXPECT_EQ(parse(send("PUT", path, schedule).body)["status"].asInt(), 5);
}

TEST_F(PlanRoutes, FileSelectionRules) {
    const std::string docs = addPlan("Docs");
    const std::string path = "/vrapi/backupplans/" + docs + "/fileselectionrule";
    // The random name ensures that the folder does not exist yet, which the first POST relies on.
    const std::string folder = environment->root() + "/rules-" + createRandomUuidString();
    Json::Value rule(Json::objectValue);
    rule["isExclude"] = false;
    rule["rule"] = folder;

    const UiApiReply missing = send("POST", path, rule);
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.body, "");
    // The 409 has an empty body, so the reason can be found only in the agent's log.
    EXPECT_TRUE(waitForText(agentLogPath(), "createFileSelectionRule failed to find " + folder));
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/fileselectionrules", auth()).body).size(), 0u);

    Poco::File(folder).createDirectories();
    const UiApiReply added = send("POST", path, rule);
    ASSERT_EQ(added.status, 200) << added.body;
    const int first = parse(added.body)["id"].asInt();
    // Posting the same rule again adds no second entry. The rule comes back under a new id that
    // replaces the first, so the list holds one rule with the second id.
    const UiApiReply again = send("POST", path, rule);
    const int second = parse(again.body)["id"].asInt();
    EXPECT_NE(first, second);
    const Json::Value listed = parse(request("GET", "/vrapi/backupplans/fileselectionrules", auth()).body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"].asInt(), second);

    Json::Value relative = rule;
    relative["rule"] = "relative/dir";
    EXPECT_EQ(send("POST", path, relative).status, 409);
    Json::Value tooLong = rule;
    // One name of 300 characters exceeds the 255 bytes that Linux file systems commonly allow. It
    // is answered with 500, unlike the 409 for an absent folder or a relative path.
    tooLong["rule"] = "/" + std::string(300, 'n');
    EXPECT_EQ(send("POST", path, tooLong).status, 500);

    Json::Value moved = rule;
    moved["rule"] = folder + "/not-there";
    // Unlike POST, PUT accepts a folder that does not exist.
    EXPECT_EQ(send("PUT", path + "/" + std::to_string(second), moved).status, 200);
    for (const std::string method : {"PUT", "DELETE"}) {
        // A numeric id without a rule is answered with the plan's guid and the id joined by a
        // colon. An id that is not a number gets status 3 instead.
        const UiApiReply absent = send(method, path + "/7777", moved);
        EXPECT_EQ(absent.status, 400) << method;
        EXPECT_EQ(errorText(absent), docs + ":7777") << method;
        const UiApiReply bad = send(method, path + "/x", moved);
        EXPECT_EQ(bad.status, 400) << method;
        EXPECT_EQ(parse(bad.body)["status"].asInt(), 3) << method;
    }
    EXPECT_EQ(request("DELETE", path + "/" + std::to_string(second), auth()).status, 200);
}

TEST_F(PlanRoutes, FileTypeRulesAndTypes) {
    const std::string a = addPlan("A");
    const std::string b = addPlan("B");
    const UiApiReply types = request("GET", "/vrapi/filetypes", auth());
    ASSERT_EQ(types.status, 200);
    EXPECT_GT(parse(types.body).size(), 0u);
    // The list of types can be read but not added to: POST gets 501.
    EXPECT_EQ(request("POST", "/vrapi/filetypes", auth()).status, 501);

    Json::Value rule(Json::objectValue);
    rule["backupPlanGUID"] = b;
    rule["fileTypeID"] = 99;
    rule["versionPolicyType"] = 4;
    rule["versionPolicyParams"] = "";
    // Path and body disagree in both values. The stored rule takes its plan from the body (B) and
    // its file type from the path (3, not 99), whereas the schedule route takes the plan from the
    // path.
    EXPECT_EQ(send("PUT", "/vrapi/backupplans/" + a + "/filetypeselectionrule/3", rule).status, 200);
    const Json::Value listed = parse(request("GET", "/vrapi/backupplans/filetypeselectionrules", auth()).body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["backupPlanGUID"].asString(), b);
    EXPECT_EQ(listed[0]["fileTypeID"].asInt(), 3);
    // DELETE goes by the path alone. Plan A has no rule for type 3, yet the reply is 200 and the
    // rule of B remains until it is deleted under B's own path.
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + a + "/filetypeselectionrule/3", auth()).status, 200);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/filetypeselectionrules", auth()).body).size(), 1u);
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + b + "/filetypeselectionrule/3", auth()).status, 200);
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/filetypeselectionrules", auth()).body).size(), 0u);
}

TEST_F(PlanRoutes, FavoritesOfThePresentedTokensOnly) {
    Json::Value favourite = plan("Fav A");
    favourite["favorite"] = true;
    const std::string planA = parse(postJson("/vrapi/backupplans", favourite, auth()).body)["guid"].asString();
    const PoolUser other = newPoolUser();
    favourite["name"] = "Fav B";
    const std::string planB =
        parse(postJson("/vrapi/backupplans", favourite, {authHeader(other.token)}).body)["guid"].asString();

    // Without a token the request is refused rather than answered with an empty list.
    EXPECT_EQ(request("GET", "/vrapi/favorites").status, 401);
    const Json::Value onlyA = parse(request("GET", "/vrapi/favorites", auth()).body);
    ASSERT_EQ(onlyA.size(), 1u);
    EXPECT_EQ(onlyA[0]["backupPlanGUID"].asString(), planA);
    EXPECT_EQ(onlyA[0]["vaultringName"].asString(), "Home");
    EXPECT_EQ(onlyA[0]["userFriendlyName"].asString(), "Ann");
    // Two tokens in one header, separated by a comma, give the favourites of both identities in
    // one list.
    const Json::Value both = parse(request("GET", "/vrapi/favorites", {authHeader(user.token + ", " + other.token)}).body);
    ASSERT_EQ(both.size(), 2u);
    // In the registry's order, which need not be the order of creation.
    const std::set<std::string> listed = {both[0]["backupPlanGUID"].asString(), both[1]["backupPlanGUID"].asString()};
    EXPECT_EQ(listed, (std::set<std::string>{planA, planB}));
}

} // namespace
} // namespace zarv::test
