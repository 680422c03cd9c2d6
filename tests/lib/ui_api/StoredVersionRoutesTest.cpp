// The stored file version routes of the running agent, over real backups.
#include "JobRoutesSupport.h"
#include "WaitUntil.h"

#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

namespace zarv::test {
namespace {

// Drives the listing and changing of stored file versions through the running server, starting
// with two versions of a.txt and one of c.txt. SetUp backs the tree up, edits a.txt, waits until
// the file list shows its new date, backs up again, then keeps the listed entries and the versions
// path of a.txt. versions() and change() both build on that path, so they work only after SetUp
// has finished. Changes that succeed are confirmed by a fresh listing, and expectError checks the
// code and text of a refusal.
class StoredVersionRoutes : public JobRoutes {
protected:
    // A tree backed up twice, "a.txt" changed between.
    void SetUp() override {
        user = newPoolUser();
        folder = makeTree("versions");
        const std::string plan = addPlan(user.token, "Docs", folder);
        backUp(user.token, plan, "Docs");
        const std::string firstTime = fileNamed("a.txt")["lastModifiedDate"].asString();
        writeWholeFile(folder + "/a.txt", "alpha, second edition");
        // Listed dates carry whole seconds, so an edit within the same second would look unchanged
        // and the wait below would time out; ten seconds ahead makes the new date certain to
        // differ.
        Poco::File(folder + "/a.txt").setLastModified(Poco::Timestamp() + 10 * Poco::Timespan::SECONDS);
        // The monitor records the change (its new time with the mark) before the next job is asked for.
        ASSERT_TRUE(waitUntil([&] { return fileNamed("a.txt")["lastModifiedDate"].asString() != firstTime; }));
        backUp(user.token, plan, "Docs");
        // Fetched after the second backup so that numVersions is already 2. Both entries are
        // snapshots: a test that changes versions has to call fileNamed again to see the new
        // count.
        file = fileNamed("a.txt");
        other = fileNamed("c.txt");
        path = "/vrapi/localfiles/" + file["fileInfoGUID"].asString() + "/storedfileversions";
    }

    HeaderList auth() const { return {authHeader(user.token)}; }

    // numVersions=0 lists entries without versions too.
    Json::Value fileNamed(const std::string& name) const {
        const Json::Value page = parse(request("GET", "/vrapi/localfiles?numVersions=0&nameMatches=" + name, auth()).body);
        // ASSERT cannot be used in a function that returns a value, so a wrong match count marks
        // the test failed and execution goes on, with a null entry if nothing matched.
        EXPECT_EQ(page["files"].size(), 1u) << page;
        return page["files"][0];
    }

    Json::Value versions() const {
        const UiApiReply reply = request("GET", path, auth());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse(reply.body);
    }

    // The version is text so that a malformed number such as "12a" can be sent; an empty token
    // stands for the fixture's own user.
    UiApiReply change(const std::string& version, const std::string& what, const std::string& body,
                      const std::string& token = {}) const {
        return request("POST", path + "/" + version + "/" + what,
                       {authHeader(token.empty() ? user.token : token), jsonContent()}, body);
    }

    // The HTTP status is 400 for each of these refusals; the status parameter is the separate code
    // inside the reply body.
    static void expectError(const UiApiReply& reply, int status, const std::string& text) {
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(parse(reply.body)["status"].asInt(), status) << reply.body;
        EXPECT_EQ(errorText(reply), text);
    }

    PoolUser user;
    std::string folder;
    Json::Value file;
    Json::Value other;
    std::string path;
};

TEST_F(StoredVersionRoutes, NewestFirstAndStatusThreeRemoves) {
    const Json::Value listed = versions();
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_GT(listed[0]["versionNumber"].asInt(), listed[1]["versionNumber"].asInt());
    EXPECT_EQ(file["numVersions"].asInt(), 2);

    expectError(request("GET", "/vrapi/localfiles/" + createRandomUuidString() + "/storedfileversions", auth()), 4, "");

    // The backups in SetUp have already sent requests, so the record is emptied to count just
    // those caused by the removal.
    service->clearRequests();
    ASSERT_EQ(change(listed[0]["ID"].asString(), "status", R"({"status": 3})").status, 200);
    std::size_t deletes = 0;
    // rfind with position 0 is a prefix test, and each match adds 1 to the count. Nothing waits
    // here, so the delete has to reach the service before the route replies.
    for (const RecordedRequest& sent : service->requests())
        deletes += sent.method == "DELETE" && sent.path.rfind("/vrapi/storage/", 0) == 0;
    EXPECT_EQ(deletes, 1u);
    ASSERT_EQ(versions().size(), 1u);
    EXPECT_EQ(versions()[0]["ID"], listed[1]["ID"]);
    EXPECT_EQ(fileNamed("a.txt")["numVersions"].asInt(), 1);

    // A file whose only version is gone lists none.
    const std::string only = "/vrapi/localfiles/" + other["fileInfoGUID"].asString() + "/storedfileversions";
    const std::string id = parse(request("GET", only, auth()).body)[0]["ID"].asString();
    ASSERT_EQ(request("POST", only + "/" + id + "/status", {authHeader(user.token), jsonContent()}, R"({"status": 3})").status, 200);
    // An empty array differs from null in this comparison, so the route must answer "[]" and not
    // null or an unparsable body.
    EXPECT_EQ(parse(request("GET", only, auth()).body), Json::Value(Json::arrayValue));
}

TEST_F(StoredVersionRoutes, ChangesAreCheckedInOrder) {
    const std::string id = versions()[0]["ID"].asString();
    const std::string otherVersion =
        parse(request("GET", "/vrapi/localfiles/" + other["fileInfoGUID"].asString() + "/storedfileversions", auth()).body)[0]["ID"].asString();
    // Both the file and the version number are bad here. The expected code 4, not the 3 that "12a"
    // gets under a known file, shows that the file is looked up first.
    const std::string unknownFile = "/vrapi/localfiles/" + createRandomUuidString() + "/storedfileversions/12a/label";

    expectError(change(id, "state", R"({"state": "x"})"), 0, "invalid state");
    expectError(change(id, "state", R"({"other": 1})"), 0, "missing state");
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits; it has to be refused, not wrapped.
    expectError(change(id, "status", R"({"status": 4294967296})"), 0, "invalid status");
    expectError(change(id, "label", R"({"label": 5})"), 0, "invalid label");
    expectError(change(id, "label", R"({"label": [1]})"), 0, "invalid label");
    const UiApiReply badCast = change("12a", "label", R"({"label": "x"})");
    EXPECT_EQ(badCast.status, 400);
    EXPECT_EQ(parse(badCast.body)["status"].asInt(), 3);
    expectError(request("POST", unknownFile, {authHeader(user.token), jsonContent()}, R"({"label": "x"})"), 4, "");
    // This version exists but belongs to c.txt. The refusal names the file in the path, while an
    // unknown version number, as in the next check, is itself named.
    expectError(change(otherVersion, "label", R"({"label": "x"})"), 5, file["fileInfoGUID"].asString());
    expectError(change("2147483000", "label", R"({"label": "x"})"), 5, "2147483000");

    // Another identity's token reaches only its own catalog.
    const PoolUser stranger = newPoolUser();
    expectError(change(id, "label", R"({"label": "x"})", stranger.token), 4, "");
    // The label is still empty, so none of the refused label changes above was stored.
    EXPECT_EQ(versions()[0]["label"].asString(), "");

    // Convertible values are accepted: 2.7 is cut to 2, true becomes state 1 or the label "true",
    // and null clears the label. A plain number as label was refused above.
    ASSERT_EQ(change(id, "status", R"({"status": 2.7})").status, 200);
    EXPECT_EQ(versions()[0]["status"].asInt(), 2);
    ASSERT_EQ(change(id, "state", R"({"state": true})").status, 200);
    EXPECT_EQ(versions()[0]["state"].asInt(), 1);
    ASSERT_EQ(change(id, "label", R"({"label": true})").status, 200);
    EXPECT_EQ(versions()[0]["label"].asString(), "true");
    ASSERT_EQ(change(id, "label", R"({"label": null})").status, 200);
    EXPECT_EQ(versions()[0]["label"].asString(), "");
}

} // namespace
} // namespace zarv::test
