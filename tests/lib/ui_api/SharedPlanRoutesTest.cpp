// The shared backup plan routes and the restore from another user's backup,
// with two users A and B of one pool made through the running agent.
#include "EncodedCatalog.h"
#include "JobRoutesSupport.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/BackupTables.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>

#include <set>

namespace zarv::test {
namespace {

// Sets up two users of one pool, lets B back up three plans with different sharing, and checks
// what A may list, open and restore through the shared plan routes. Requests go to the running
// agent with the token of A or of B, so the same path can be tried as a stranger and as the owner.
// A plan with a password opens to A only after a login to that plan, and a new session closes it
// again. A second catalog of B, put straight into the pool, covers the case of another machine.
// Refusals are checked down to their status number and text.
class SharedPlanRoutes : public JobRoutes {
protected:
    void SetUp() override {
        pool = service->addPool("Shared", kCommunityPassword);
        a = newUser(aEmail);
        b = newUser(bEmail);
        bUser = parse(request("GET", "/vrapi/user", {authHeader(b)}).body)["userId"].asString();
        std::string machine;
        ASSERT_TRUE(getMachineRegistryString("machineGUID", machine));
        // The common start of B's plan routes on this machine, ending in a slash so that a plan's
        // GUID or "backupplans" can follow.
        base = "/vrapi/sharedbackupplans/" + bUser + "/" + machine + "/";
        // P1 is shared with a password, P2 is shared without one and P3 is not shared: the tests
        // below show policy 2 plans to A and hide the one with policy 0.
        for (const auto& [name, policy, password] : {std::tuple<std::string, int, std::string>{"P1", 2, "pw"},
                                                     {"P2", 2, ""}, {"P3", 0, ""}}) {
            folders[name] = makeTree(name);
            plans[name] = addPlan(b, name, folders[name], policy, password);
            // Each plan gets one finished backup, so there are folders and file versions to ask
            // for.
            backUp(b, plans[name], name);
        }
    }

    std::string newUser(std::string& email) const {
        NewUser user;
        // The random part keeps the address unique among the users that other tests create. It is
        // also handed back to the caller, who needs it for a later login.
        user.email = email = "user-" + createRandomUuidString() + "@example.org";
        return createUser(*client, pool.id.toString(), kCommunityPassword, user);
    }

    // A logs out and in again: a new session, with the same token text or not.
    void logInAgain() {
        // Ends the old session first; a login while it still exists could simply join it.
        ASSERT_EQ(request("POST", "/vrapi/vaultrings/logout", {authHeader(a)}).status, 200);
        Json::Value credentials(Json::objectValue);
        credentials["name"] = aEmail;
        credentials["password"] = NewUser().password;
        const UiApiReply again = postJson("/vrapi/vaultrings/" + pool.id.toString() + "/login", credentials);
        ASSERT_EQ(again.status, 200) << again.body;
        // Everything after this must use the new value, as the former session is gone.
        a = again.header("X-VR-Auth");
    }

    UiApiReply get(const std::string& path, const std::string& token) const {
        return request("GET", base + path, {authHeader(token)});
    }

    // Takes the body as raw text, so that a test can also send a password of the wrong type.
    UiApiReply login(const std::string& plan, const std::string& body) const {
        return request("POST", base + plans.at(plan) + "/login", {authHeader(a), jsonContent()}, body);
    }

    // Checks three layers: the HTTP status, the status number in the JSON body and the error text,
    // which often names the offending value.
    static void expectError(const UiApiReply& reply, int httpStatus, int status, const std::string& text) {
        EXPECT_EQ(reply.status, httpStatus) << reply.body;
        EXPECT_EQ(parse(reply.body)["status"].asInt(), status) << reply.body;
        EXPECT_EQ(errorText(reply), text);
    }

    // The owner's catalog as another machine of the owner stored it in the
    // pool: a plain catalog with the given plans (name, sharing policy,
    // password), encoded with the pool's key. The plans' GUIDs by name.
    std::map<std::string, std::string> storeOtherMachineCatalog(
        const VRIdentifier& owner, const std::vector<std::tuple<std::string, int, std::string>>& planRows) const {
        // The "SQLite" session type is known to Poco only after this.
        Poco::Data::SQLite::Connector::registerConnector();
        const std::string path = environment->root() + "/other-machine-" + createRandomUuidString() + ".db";
        std::map<std::string, std::string> guids;
        {
            // The enclosing block closes the database before `encodeCatalog` reads the file, so
            // the file is complete by then.
            Poco::Data::Session session("SQLite", path);
            EXPECT_TRUE(data::createBackupTables(session));
            EXPECT_TRUE(data::saveMachineIdentity(owner, session));
            data::BackupPlanStore store(&session);
            for (const auto& [name, policy, password] : planRows) {
                data::BackupPlan plan;
                plan.name = name;
                plan.sharingPolicy = static_cast<data::BackupPlan::SharingPolicy>(policy);
                plan.sharingPassword = password;
                EXPECT_TRUE(store.addBackupPlan(plan)) << store.getLastError();
                // No GUID was set above, so it is picked up here for the tests to build their
                // paths with.
                guids[name] = plan.backupPlanGUID;
            }
        }
        // The cipher is made for the owner's identity text, which is also the name the chunk is
        // stored under below. The two must agree, or the agent could not decode the catalog.
        MetaChunkCodec codec(service->chunkCipher(owner.vaultringID, owner.toString()));
        const EncodedCatalog encoded = encodeCatalog(codec, path);
        DoubleChunk chunk;
        chunk.bytes = encoded.bytes;
        chunk.signature = encoded.signature;
        chunk.owner = owner.userID.toString();
        chunk.replicationCount = -1;
        service->storeChunk(owner.vaultringID, owner.toString(), ChunkTypeBackupDatabase, chunk);
        return guids;
    }

    DoublePool pool;
    // `a` and `b` hold the session tokens that go into the auth header. `a` changes in
    // `logInAgain`, so a copy taken before that is stale.
    std::string a, b, aEmail, bEmail, bUser, base;
    // Both go by the plan's name, such as "P1": the source folder, and the GUID used in paths.
    std::map<std::string, std::string> folders, plans;
};

TEST_F(SharedPlanRoutes, OtherUsersSeeOnlyPlansSharedWithThePool) {
    const Json::Value seen = parse(get("backupplans", a).body);
    std::map<std::string, bool> listed;
    for (const Json::Value& plan : seen) {
        // Collects each name with its password flag. P3 must be absent, and P1 may be listed
        // before its password was given.
        listed[plan["name"].asString()] = plan["passwordProtected"].asBool();
        EXPECT_FALSE(plan.isMember("sharingPassword"));
    }
    EXPECT_EQ(listed, (std::map<std::string, bool>{{"P1", true}, {"P2", false}}));
    // The owner sees all three, the unshared P3 included.
    EXPECT_EQ(parse(get("backupplans", b).body).size(), 3u);

    EXPECT_EQ(get(plans["P2"] + "/fileinfo", a).status, 200);
    // The answer for an unshared plan names only the GUID that was asked for. The login that
    // follows fails the same way, although P3's password really is empty.
    expectError(get(plans["P3"] + "/fileinfo", a), 400, 5, plans["P3"]);
    expectError(login("P3", R"({"password": ""})"), 400, 5, plans["P3"]);
    EXPECT_EQ(get(plans["P3"] + "/fileinfo", b).status, 200);

    // Looked up as B, so the entry exists in the catalog but belongs to P1. Asking for it under
    // P2, which is open to A, must not give access to it.
    const std::string p1Folder = folderEntry(b, folders["P1"]);
    expectError(get(plans["P2"] + "/fileinfo/" + p1Folder, a), 400, 5, p1Folder);
    expectError(get(plans["P2"] + "/" + p1Folder + "/storedfileversions", a), 400, 5, p1Folder);

    expectError(get(plans["P2"] + "/sharedfiles?sortOrder=up", a), 400, 5, "sortOrder=up");
    const Json::Value page = parse(get(plans["P2"] + "/sharedfiles?numVersions=0", a).body);
    // Makes sure that the loop below has files to check.
    EXPECT_GT(page["totalFileCount"].asInt(), 0);
    for (const Json::Value& file : page["files"])
        EXPECT_EQ(file["backupPlanGUID"].asString(), plans["P2"]);
}

TEST_F(SharedPlanRoutes, PasswordPlanOpensAfterItsLoginAndSoDoesItsRestore) {
    const std::string p1Folder = folderEntry(b, folders["P1"]);
    const std::string destination = folders["P1"] + "-restored";
    // Cuts the route's own prefix off `base`, which leaves the user and machine, and puts the
    // plan's GUID behind them.
    const std::string restorePath = "/vrapi/restorejobs/" + base.substr(std::string("/vrapi/sharedbackupplans/").size()) + plans["P1"];
    // The restore asks for the same unlock as the listing, so it cannot be used to get round the
    // password.
    EXPECT_EQ(postJson(restorePath, restoreBody(destination, p1Folder), {authHeader(a)}).status, 401);
    EXPECT_EQ(get(plans["P1"] + "/fileinfo", a).status, 401);

    EXPECT_EQ(login("P1", R"({"password": "wrong"})").status, 401);
    // A password that is not a string is a bad request with status 0, while a wrong one is 401.
    // Neither opens the plan, as the next check shows.
    expectError(login("P1", R"({"password": 5})"), 400, 0, "invalid password");
    EXPECT_EQ(get(plans["P1"] + "/fileinfo", a).status, 401);
    ASSERT_EQ(login("P1", R"({"password": "pw"})").status, 200);
    EXPECT_EQ(get(plans["P1"] + "/fileinfo", a).status, 200);
    // Unlocks belong to the session.
    logInAgain();
    EXPECT_EQ(get(plans["P1"] + "/fileinfo", a).status, 401);
    // The restore below needs the plan open in the new session.
    ASSERT_EQ(login("P1", R"({"password": "pw"})").status, 200);

    const std::string p2Folder = folderEntry(b, folders["P2"]);
    // P2 is open to A, but a restore from P1 accepts only entries of P1.
    expectError(postJson(restorePath, restoreBody(destination, p2Folder), {authHeader(a)}), 400, 5, p2Folder);
    const UiApiReply started = postJson(restorePath, restoreBody(destination, p1Folder), {authHeader(a)});
    ASSERT_EQ(started.status, 200) << started.body;
    // The POST only starts the job, so the files are compared after the job has reached the
    // awaited status.
    ASSERT_TRUE(waitForRestoreStatus(a, parse(started.body)["jobID"].asString(), 4)) << statusDocument(a);
    // The restored folder keeps its last name below the destination: "/data/tree" comes back as
    // "/data/tree-restored/tree".
    const std::string name = folders["P1"].substr(folders["P1"].rfind('/') + 1);
    EXPECT_EQ(treeContents(destination + "/" + name), treeContents(folders["P1"]));
}

TEST_F(SharedPlanRoutes, ARestoreFromAnotherUsersPlanMustNameADestination) {
    const std::string restorePath = "/vrapi/restorejobs/" + base.substr(std::string("/vrapi/sharedbackupplans/").size()) + plans["P2"];
    const std::string p2Folder = folderEntry(b, folders["P2"]);
    // Remembered first, as the source is deleted next. Any file that turns up at the old place
    // afterwards must then come from a restore.
    const auto saved = treeContents(folders["P2"]);
    std::filesystem::remove_all(folders["P2"]);
    // Without one the paths would be the owner's: refused before any job.
    expectError(postJson(restorePath, restoreBody("", p2Folder), {authHeader(a)}), 400, 5, "destinationDirectory");
    EXPECT_FALSE(std::filesystem::exists(folders["P2"]));

    const std::string destination = folders["P2"] + "-restored";
    // The same request with a destination is accepted, so the refusal above was due to the empty
    // one alone.
    const UiApiReply started = postJson(restorePath, restoreBody(destination, p2Folder), {authHeader(a)});
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(waitForRestoreStatus(a, parse(started.body)["jobID"].asString(), 4)) << statusDocument(a);
    const std::string name = folders["P2"].substr(folders["P2"].rfind('/') + 1);
    EXPECT_EQ(treeContents(destination + "/" + name), saved);
    // A successful restore must not write to the owner's original place either.
    EXPECT_FALSE(std::filesystem::exists(folders["P2"]));
}

TEST_F(SharedPlanRoutes, SharingListsComeFromTheStorageService) {
    const std::string aUser = parse(request("GET", "/vrapi/user", {authHeader(a)}).body)["userId"].asString();
    // Each path is paired with the end of the request it must cause. Asking for another user's
    // machines goes to "/sharingmachines/", asking for one's own to "/machines/".
    const struct {
        std::string path;
        std::string relayed;
    } cases[] = {
        {"/vrapi/sharedbackupplans/users", "/users/" + aUser},
        {"/vrapi/sharedbackupplans/" + bUser + "/machines", "/sharingmachines/" + bUser},
        {"/vrapi/sharedbackupplans/" + aUser + "/machines", "/machines/" + aUser},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        // Leaves only the requests caused by this case in the list.
        service->clearRequests();
        const UiApiReply reply = request("GET", each.path, {authHeader(a)});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(parse(reply.body), Json::Value(Json::arrayValue));
        bool reached = false;
        // One matching request is enough. It must begin with "/vrapi/sharing/" and end with the
        // expected text, and what lies between is not checked. The size test comes first because
        // the subtraction would wrap around for a shorter path.
        for (const RecordedRequest& sent : service->requests())
            reached |= sent.path.size() > each.relayed.size() && sent.path.rfind("/vrapi/sharing/", 0) == 0 &&
                       sent.path.compare(sent.path.size() - each.relayed.size(), each.relayed.size(), each.relayed) == 0;
        EXPECT_TRUE(reached);
    }
}

// B's catalog of another machine of B's comes from the pool: B keeps full
// access to it, A still sees only what B shares.
TEST_F(SharedPlanRoutes, TheSameUserOnAnotherMachineKeepsFullAccess) {
    // The pool and user of B with a random machine, so the agent has no catalog of its own for it.
    const VRIdentifier owner(pool.id, UserID(bUser), MachineID(createRandomUuidString()));
    const auto other = storeOtherMachineCatalog(owner, {{"Q1", 2, "pw"}, {"Q3", 0, ""}});
    const std::string otherBase = "/vrapi/sharedbackupplans/" + bUser + "/" + owner.machineID.toString() + "/";
    const auto at = [&](const std::string& path, const std::string& token) {
        return request("GET", otherBase + path, {authHeader(token)});
    };

    // B sees both plans and, below, opens Q1 without its password and Q3 although it is not
    // shared: ownership goes by user, not by machine.
    const UiApiReply own = at("backupplans", b);
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(parse(own.body).size(), 2u);
    EXPECT_EQ(at(other.at("Q1") + "/fileinfo", b).status, 200);
    EXPECT_EQ(at(other.at("Q3") + "/fileinfo", b).status, 200);

    // For A the rules are those of the first machine: Q1 alone is listed and asks for its
    // password, Q3 is refused by its GUID.
    EXPECT_EQ(parse(at("backupplans", a).body).size(), 1u);
    EXPECT_EQ(at(other.at("Q1") + "/fileinfo", a).status, 401);
    expectError(at(other.at("Q3") + "/fileinfo", a), 400, 5, other.at("Q3"));
}

TEST_F(SharedPlanRoutes, OwnerIdsAreChecked) {
    const UiApiReply machines = request("GET", "/vrapi/sharedbackupplans/abc/machines", {authHeader(a)});
    // The two routes report the same malformed user ID differently: this one with 500 and status
    // 2, the plan list with 400, status 5 and the ID itself.
    expectError(machines, 500, 2, "invalid user ID");
    expectError(request("GET", "/vrapi/sharedbackupplans/abc/" + createRandomUuidString() + "/backupplans", {authHeader(a)}),
                400, 5, "abc");
    // Both IDs are well formed here, but no catalog was stored for the random machine, which is a
    // failure of status 1.
    const UiApiReply unknownMachine =
        request("GET", "/vrapi/sharedbackupplans/" + bUser + "/" + createRandomUuidString() + "/backupplans", {authHeader(a)});
    EXPECT_EQ(unknownMachine.status, 500);
    EXPECT_EQ(parse(unknownMachine.body)["status"].asInt(), 1);
}

} // namespace
} // namespace zarv::test
