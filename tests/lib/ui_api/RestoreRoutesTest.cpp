// The restore job routes of the running agent, over real backups.
#include "JobRoutesSupport.h"

#include <Poco/String.h>

namespace zarv::test {
namespace {

class RestoreRoutes : public JobRoutes {
protected:
    // The order matters: the plan needs the user and the tree, and the folder's entry is looked up
    // once the backup has run. Each test so starts with one finished backup of its own.
    void SetUp() override {
        user = newPoolUser();
        folder = makeTree("restore");
        backUp(user.token, addPlan(user.token, "Docs", folder), "Docs");
        entry = folderEntry(user.token, folder);
    }

    // An empty token stands for the fixture's user, so this helper cannot send a request without
    // one.
    UiApiReply post(const std::string& path, const Json::Value& body, const std::string& token = {}) const {
        return postJson(path, body, {authHeader(token.empty() ? user.token : token)});
    }

    // The HTTP status and the status field of the JSON body are separate numbers: a bad path gives
    // 400 with 5, a job that cannot be completed 500 with 2.
    static void expectError(const UiApiReply& reply, int httpStatus, int status, const std::string& text) {
        EXPECT_EQ(reply.status, httpStatus) << reply.body;
        EXPECT_EQ(parse(reply.body)["status"].asInt(), status) << reply.body;
        EXPECT_EQ(errorText(reply), text);
    }

    PoolUser user;
    std::string folder;
    std::string entry;
};

TEST_F(RestoreRoutes, FolderIsRestoredByteForByte) {
    const std::string destination = folder + "-dst";
    const UiApiReply started = post("/vrapi/restorejobs", restoreBody(destination, entry));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string job = parse(started.body)["jobID"].asString();
    // The length of a UUID in text form, 32 digits and four hyphens; the next check wants its
    // letters in lower case.
    EXPECT_EQ(job.size(), 36u);
    EXPECT_EQ(job, Poco::toLower(job));
    // The start reply comes before the files are written, so the trees are compared only once the
    // job reports status 4.
    ASSERT_TRUE(waitForRestoreStatus(user.token, job, 4)) << statusDocument(user.token);
    // The restored folder keeps its own last name below the destination: a source ending in
    // "/docs" arrives as "-dst/docs".
    const std::string name = folder.substr(folder.rfind('/') + 1);
    EXPECT_EQ(treeContents(destination + "/" + name), treeContents(folder));

    // The same entry restored again gets a new job, not the first one's ID.
    const UiApiReply again = post("/vrapi/restorejobs", restoreBody(folder + "-second", entry));
    EXPECT_NE(parse(again.body)["jobID"].asString(), job);
    // Cancelling a job that does not exist is still answered with 200.
    EXPECT_EQ(request("POST", "/vrapi/restorejobs/" + createRandomUuidString() + "/cancel", {authHeader(user.token)}).status, 200);
}

TEST_F(RestoreRoutes, AnotherIdentitysCancelLeavesTheJobRunning) {
    const PoolUser other = newPoolUser();
    const UiApiReply started = post("/vrapi/restorejobs", restoreBody(folder + "-kept", entry));
    const std::string job = parse(started.body)["jobID"].asString();
    // The reply is the same as for an unknown job, so the status cannot tell whether the cancel
    // worked. The job's own progress has to show it.
    EXPECT_EQ(request("POST", "/vrapi/restorejobs/" + job + "/cancel", {authHeader(other.token)}).status, 200);
    EXPECT_TRUE(waitForRestoreStatus(user.token, job, 4)) << statusDocument(user.token);
}

TEST_F(RestoreRoutes, RefusedRequestsStartNothing) {
    Json::Value empty = restoreBody("", entry);
    empty["fileList"] = Json::Value(Json::arrayValue);
    expectError(post("/vrapi/restorejobs", empty), 500, 2, "Restore job cannot be completed");

    Json::Value pointInTime = parse(R"({"destinationDirectory": "", "overwriteFiles": false, "fileInfoGUID": "",
        "latestVersionOnDate": "2030-01-01T00:00:00Z"})");
    expectError(post("/vrapi/restorejobs/pointintime", pointInTime), 500, 2, "PointInTime Restore job cannot be completed");
    // The entry is filled in first, leaving the date, with month 13 and day 40, as the reason for
    // the refusal.
    pointInTime["fileInfoGUID"] = entry;
    pointInTime["latestVersionOnDate"] = "2012-13-40T00:00:00Z";
    expectError(post("/vrapi/restorejobs/pointintime", pointInTime), 400, 0, "error parsing latestVersionOnDate");

    const UiApiReply plain = request("POST", "/vrapi/restorejobs", {authHeader(user.token), {"Content-Type", "text/plain"}}, "{}");
    EXPECT_EQ(plain.status, 500);
    EXPECT_NE(errorText(plain).find("text/plain"), std::string::npos) << plain.body;
    // Neither the media type nor the body is valid here, yet the error names "abc": the IDs in the
    // path are checked before either of them.
    const UiApiReply shortUser = request("POST", "/vrapi/restorejobs/abc/" + createRandomUuidString() + "/" + createRandomUuidString(),
                                         {authHeader(user.token), {"Content-Type", "text/plain"}}, "not json");
    expectError(shortUser, 400, 5, "abc");
}

TEST_F(RestoreRoutes, UnsafeDestinationsAreRefused) {
    // A destination must be absolute, without ".." or a %NAME% placeholder, and a new name must be
    // a single path component. An empty value is allowed for both. The refused text is also the
    // whole error message expected.
    const struct {
        std::string destination;
        std::string newFileName;
        std::string refused; // empty: accepted
    } cases[] = {
        {"dst", "", "dst"},
        {"/a/../b", "", "/a/../b"},
        {"%HOME%/x", "", "%HOME%/x"},
        {"", "../x", "../x"},
        {"", "a/b", "a/b"},
        {"", "..", ".."},
        {"", "", ""},
        {folder + "-absolute", "renamed", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.destination + " " + each.newFileName);
        Json::Value body = restoreBody(each.destination, entry);
        body["overwriteFiles"] = true;
        body["fileList"][0]["newFileName"] = each.newFileName;
        const UiApiReply reply = post("/vrapi/restorejobs", body);
        if (each.refused.empty()) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            // Waiting here keeps the accepted jobs from overlapping and lets the last check find
            // the files in place.
            EXPECT_TRUE(waitForRestoreStatus(user.token, parse(reply.body)["jobID"].asString(), 4));
        } else {
            expectError(reply, 400, 5, each.refused);
        }
        Json::Value pointInTime = parse(R"({"overwriteFiles": false, "latestVersionOnDate": "2030-01-01T00:00:00Z"})");
        pointInTime["destinationDirectory"] = each.destination;
        pointInTime["fileInfoGUID"] = entry;
        // This request has no field for a new name, so just the rows refused for their destination
        // are repeated.
        if (each.newFileName.empty() && !each.refused.empty())
            expectError(post("/vrapi/restorejobs/pointintime", pointInTime), 400, 5, each.refused);
    }
    // The accepted absolute destination was really written to, not merely answered with 200.
    EXPECT_FALSE(treeContents(folder + "-absolute").empty());
}

} // namespace
} // namespace zarv::test
