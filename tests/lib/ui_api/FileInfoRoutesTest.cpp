// The file info, local file and storage destination routes of the running agent.
#include "AgentRoutesSupport.h"

namespace zarv::test {
namespace {

// Sends file queries and storage destination changes to the running agent and checks the replies,
// with SetUp taking a user from newPoolUser before each test. Results are read back through the
// same routes, so a test sees only what that user's token shows. The steps inside a test build on
// one another: the destination added first is what the duplicate, the foreign delete and the final
// deletes act on.
class FileInfoRoutes : public AgentRoutes {
protected:
    void SetUp() override { user = newPoolUser(); }

    HeaderList auth() const { return {authHeader(user.token)}; }

    static Json::Value destination(const std::string& plan, const std::string& node) {
        Json::Value value;
        value["backupPlanGUID"] = plan;
        value["storageNodeGUID"] = node;
        return value;
    }

    // A wrong status is recorded without ending the test, because googletest's fatal assertions
    // work only in functions returning void.
    Json::Value destinationsOf(const std::string& plan) const {
        const UiApiReply reply = request("GET", "/vrapi/backupplans/" + plan + "/storagedestinations", auth());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse(reply.body);
    }

    PoolUser user;
};

TEST_F(FileInfoRoutes, LocalFileQueriesAreCheckedBeforeTheCatalogIsRead) {
    const UiApiReply page = request("GET", "/vrapi/localfiles", auth());
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(parse(page.body)["totalFileCount"].asInt(), 0);
    EXPECT_TRUE(parse(page.body)["files"].isArray());

    // An unknown sort order is an invalid entity, status 5, and the error text repeats the query.
    const UiApiReply order = request("GET", "/vrapi/localfiles?sortOrder=up", auth());
    EXPECT_EQ(order.status, 400);
    EXPECT_EQ(parse(order.body)["status"].asInt(), 5);
    EXPECT_EQ(errorText(order), "sortOrder=up");

    // The query is repeated in decoded form: %2F becomes / and %75 becomes u, so the escaped value
    // is still recognised as the bad order "up".
    const UiApiReply decoded = request("GET", "/vrapi/localfiles?pathBeginsWith=%2Fx&sortOrder=%75p", auth());
    EXPECT_EQ(errorText(decoded), "pathBeginsWith=/x&sortOrder=up");

    const UiApiReply count = request("GET", "/vrapi/localfiles?numberOfRecords=ten", auth());
    EXPECT_EQ(count.status, 400);
    EXPECT_EQ(parse(count.body)["status"].asInt(), 3);

    // The same bad query without a token gives 401 and not 400, so authentication is checked
    // first.
    EXPECT_EQ(request("GET", "/vrapi/localfiles?sortOrder=up").status, 401);
    // An unknown GUID is no error: the answer is an empty array.
    const UiApiReply unknown = request("GET", "/vrapi/fileinfo/" + createRandomUuidString(), auth());
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(parse(unknown.body), Json::Value(Json::arrayValue));
    EXPECT_EQ(request("POST", "/vrapi/fileinfo", auth()).status, 501);
}

TEST_F(FileInfoRoutes, DestinationsLandOnTheBodysPlan) {
    // No plan is created under these GUIDs; the routes accept destinations without one.
    const std::string planA = createRandomUuidString();
    const std::string planB = createRandomUuidString();
    const std::string node = createRandomUuidString();

    // The path names plan A and the body plan B; the body decides, so A stays empty and B gets the
    // entry.
    const UiApiReply added = postJson("/vrapi/backupplans/" + planA + "/storagedestination", destination(planB, node), auth());
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(parse(added.body), destination(planB, node));
    EXPECT_EQ(destinationsOf(planA).size(), 0u);
    Json::Value expected(Json::arrayValue);
    expected.append(destination(planB, node));
    EXPECT_EQ(destinationsOf(planB), expected);

    // Adding the same plan and node pair again is refused with status 4.
    const UiApiReply twice = postJson("/vrapi/backupplans/" + planB + "/storagedestination", destination(planB, node), auth());
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(parse(twice.body)["status"].asInt(), 4);

    // A missing key is a conversion failure, status 0, unlike the duplicate above.
    Json::Value incomplete = destination(planB, node);
    incomplete.removeMember("storageNodeGUID");
    const UiApiReply partial = postJson("/vrapi/backupplans/" + planB + "/storagedestination", incomplete, auth());
    EXPECT_EQ(partial.status, 400);
    EXPECT_EQ(parse(partial.body)["status"].asInt(), 0);

    // Another identity sees and removes nothing of this catalog.
    const PoolUser other = newPoolUser();
    EXPECT_EQ(parse(request("GET", "/vrapi/backupplans/" + planB + "/storagedestinations", {authHeader(other.token)}).body).size(), 0u);
    // The delete answers 200 although it removed nothing, so only the count that follows proves
    // the entry survived.
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + planB + "/storagedestination/" + node, {authHeader(other.token)}).status, 200);
    EXPECT_EQ(destinationsOf(planB).size(), 1u);

    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + planB + "/storagedestination/" + node, auth()).status, 200);
    EXPECT_EQ(destinationsOf(planB).size(), 0u);
    // Deleting an entry that is already gone succeeds too, so a client may repeat the request.
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + planB + "/storagedestination/" + node, auth()).status, 200);
}

} // namespace
} // namespace zarv::test
