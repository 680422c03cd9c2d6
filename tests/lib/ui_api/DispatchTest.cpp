// Route search and the two dispatch stages, over the running server.
#include "JobRoutesSupport.h"
#include "UiApiTestSupport.h"

#include "ui_api/UIRequestHandlerFactory.h"
#include "ui_api/handlers/BackupPlanHandler.h"
#include "ui_api/handlers/RouteCatalog.h"

#include <map>
#include <set>

namespace zarv::test {
namespace {

// Checks routing at three levels: patterns matched on their own, the route tables and factory
// registrations as built, and the replies of a running server. pathFor turns a pattern into a
// concrete path, which serves both the search for colliding patterns and the requests that probe
// access. The Dispatch tests call start() before they send anything, while AccessRules uses the
// agent with its storage double because it needs backed-up files. The totals of routes,
// registrations and session rows are fixed numbers, so adding or removing a route means updating
// them.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(UriElements, GuidPatternTakesTheUuidShapeAndTheWordGuidOnly) {
    const UriElements pattern("POST", {"vrapi", "backupplans", "GUID", "commit"});
    EXPECT_TRUE(pattern.matches("POST", {"vrapi", "backupplans", kUuid, "commit"}));
    // Verb and literal elements compare without regard to case.
    EXPECT_TRUE(pattern.matches("post", {"VRAPI", "BackupPlans", "GUID", "Commit"}));
    // Only the 8-4-4-4-12 shape counts; the characters need not be hexadecimal digits.
    EXPECT_TRUE(pattern.matches("POST", {"vrapi", "backupplans", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "commit"}));
    // The word itself is the exception to ignoring case: "GUID" is taken, "guid" is not.
    EXPECT_FALSE(pattern.matches("POST", {"vrapi", "backupplans", "guid", "commit"}));
    EXPECT_FALSE(pattern.matches("POST", {"vrapi", "backupplans", kUuid.substr(1), "commit"}));
    EXPECT_FALSE(pattern.matches("GET", {"vrapi", "backupplans", kUuid, "commit"}));
    // An empty verb takes any verb, as an empty element takes any text.
    EXPECT_TRUE(UriElements("", {"a", ""}).matches("PATCH", {"a", "anything"}));
}

// An element that every pattern element would take: GUID takes a UUID,
// "" takes anything, a literal takes itself.
std::vector<std::string> pathFor(const UriElements& pattern) {
    // A wildcard becomes "x", a filler not meant to equal another pattern's literal. {"vrapi",
    // "backupplans", "GUID", "commit"} gives the same path with kUuid in third place.
    std::vector<std::string> path;
    for (const std::string& element : pattern.elements)
        path.push_back(element == "GUID" ? kUuid : element.empty() ? "x" : element);
    return path;
}

TEST(RouteTables, NoTwoPatternsOfOneTableMatchTheSamePath) {
    // Both loops walk this one vector, because a route is recognised as itself by its address.
    const std::vector<RouteDescription> routes = ui_api::allRoutes();
    ASSERT_EQ(routes.size(), 71u); // FileTypes has no table
    for (const RouteDescription& route : routes) {
        for (const RouteDescription& other : routes) {
            // Overlap between classes is allowed; only rows of the same class can compete for a
            // path.
            if (&route == &other || route.className != other.className)
                continue;
            // A candidate path of each, with the wildcard taking the other's literal.
            for (const auto& probe : {pathFor(route.pattern), pathFor(other.pattern)}) {
                // Both probes are needed: for {"a", ""} and {"a", "b"} the first path, a/x, fits
                // only the first pattern, while the second, a/b, fits both and reveals the clash.
                // Patterns with different verbs do not count as a clash, even where one has the
                // empty verb that takes any.
                EXPECT_FALSE(route.pattern.matches(route.pattern.verb, probe) &&
                             other.pattern.matches(route.pattern.verb, probe) &&
                             equalsIgnoringAsciiCase(route.pattern.verb, other.pattern.verb))
                    << route.className << " " << route.pattern.verb << " " << route.pattern.patternText() << " and "
                    << other.pattern.patternText();
            }
        }
    }
}

TEST(RouteTables, FactoryHasItsRegistrationsInOrder) {
    const ui_api::UIRequestHandlerFactory factory(1);
    const auto& registrations = factory.registrations();
    ASSERT_EQ(registrations.size(), 52u); // 53 registrations, one pattern twice
    // The order is pinned by its two ends: a registration put before the first or after the last
    // fails here, one in between only changes the size.
    EXPECT_EQ(registrations.front().pattern.patternText(), "/shutdown");
    EXPECT_EQ(registrations.back().pattern.patternText(), "/vrapi/sharedbackupplans/*/GUID/GUID/GUID/storedfileversions");
}

class Dispatch : public UiApiTest {};

TEST_F(Dispatch, EdgeCasesOfTheTwoStages) {
    start();
    const std::string token = login();
    struct Case {
        std::string method, path;
        int status;
        // Tells two kinds of 404 apart: "/vrapi/nothing" leaves no line in the trace, while PATCH
        // on the known path "/vrapi/backupplans" leaves one.
        bool invalidUrlLine;
    };
    // The rows also fix how a URL is split: case, doubled slashes and a trailing slash make no
    // difference, and a slash in the query does not start a new element.
    const std::vector<Case> cases{
        {"GET", "/vrapi/nothing", 404, false},
        {"PATCH", "/vrapi/backupplans", 404, true},
        {"GET", "/vrapi/backupplans/schedules", 404, true},
        {"PUT", "/vrapi/status", 501, false},
        {"DELETE", "/vrapi/eventlog", 501, false},
        {"POST", "/vrapi/filetypes", 501, false},
        // The route was found: its member answers 500, the test's identity
        // having no catalog (and the test application no status manager).
        {"GET", "/VRAPI//BackupPlans/", 500, false},
        {"GET", "/vrapi/backupplans?x=/y", 500, false},
        {"GET", "/vrapi/backupplans/GUID", 500, false},
        {"GET", "/vrapi/backupplans/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", 500, false},
        {"GET", "/vrapi/backupplans/guid", 404, false},
        {"POST", "/vrapi/backupplans/" + kUuid + "/commit", 500, false},
        {"get", "/vrapi/status", 500, false},
    };
    for (const Case& c : cases) {
        trace.attach();
        // The token is a valid one in each case, so that a refused session cannot hide the status
        // that routing gives.
        const UiApiReply reply = client.request(c.method, c.path, {authHeader(token)});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        // Compares with the expected flag, so an unexpected line fails as well as an absent one.
        // The line repeats verb and URL as they were sent, query included.
        EXPECT_EQ(trace.hasLine("invalid url - verb: " + c.method + " url: " + c.path), c.invalidUrlLine)
            << c.method << " " << c.path;
        if (c.status == 404)
            EXPECT_EQ(reply.body, "");
    }
}

TEST(RouteTables, CommitFindsItsMember) {
    const auto& table = routeTableOf<ui_api::BackupPlanHandler>();
    const auto* route = table.find("POST", {"vrapi", "backupplans", kUuid, "commit"});
    ASSERT_NE(route, nullptr);
    // Compares the member itself: a match alone would not show that the row leads to the right
    // one.
    EXPECT_EQ(route->member, &ui_api::BackupPlanHandler::postBackupPlanCommit);
    // Same address, hence the same row, whether the element is a UUID or the word GUID.
    EXPECT_EQ(table.find("POST", {"vrapi", "backupplans", "GUID", "commit"}), route);
}

// Every session row refuses a request without a held token before its member
// runs (an unbuilt member would answer 500).
TEST_F(Dispatch, EverySessionRouteRefusesWithoutAHeldToken) {
    start();
    // Open rows that read tokens themselves: 401 without any, 401 for an unknown one.
    const std::map<std::string, std::pair<bool, bool>> ownChecks = {
        {"GET /vrapi/status", {false, true}},
        {"GET /vrapi/favorites", {true, true}},
        {"POST /vrapi/vaultrings/logout", {true, false}},
    };
    int sessionRows = 0;
    for (const RouteDescription& route : ui_api::allRoutes()) {
        std::string path;
        for (const std::string& element : pathFor(route.pattern))
            path += "/" + element;
        const auto own = ownChecks.find(route.pattern.verb + " " + path);
        for (const bool withToken : {false, true}) {
            const HeaderList headers = withToken ? HeaderList{authHeader("unknown")} : HeaderList{};
            const UiApiReply reply = client.request(route.pattern.verb, path, headers);
            // A session row refuses in both rounds; another row only where its entry in the map
            // says so for this round.
            const bool refused = route.access == RouteAccess::session ||
                                 (own != ownChecks.end() && (withToken ? own->second.second : own->second.first));
            if (refused) {
                EXPECT_EQ(reply.status, 401) << route.pattern.verb << " " << path;
                EXPECT_EQ(reply.body, "");
            } else {
                // What an open row answers instead is left free, since many have nothing to work
                // on here.
                EXPECT_NE(reply.status, 401) << route.pattern.verb << " " << path;
            }
        }
        sessionRows += route.access == RouteAccess::session;
    }
    // The expectation above follows each row's own access value, so a row changed from session to
    // open would simply be expected to answer. This total catches that: 59 of the 71 rows need a
    // session.
    EXPECT_EQ(sessionRows, 59);
}

// Another identity's token reaches only its own catalog: A's real ids sent
// with B's token answer as fresh ids do, and change nothing of A's; A's
// password plan refuses B until B's plan login.
class AccessRules : public JobRoutes {};

TEST_F(AccessRules, AnotherIdentitysTokenAnswersAsForUnknownIds) {
    // Both users belong to this one pool, so what keeps them apart below is their identity and not
    // the pool.
    const DoublePool pool = service->addPool("Access", kCommunityPassword);
    NewUser userA, userB;
    userA.email = "a-" + createRandomUuidString() + "@example.org";
    userB.email = "b-" + createRandomUuidString() + "@example.org";
    const std::string a = createUser(*client, pool.id.toString(), kCommunityPassword, userA);
    const std::string b = createUser(*client, pool.id.toString(), kCommunityPassword, userB);
    const std::string folder = makeTree("access");
    const std::string plan = addPlan(a, "A's plan", folder, 2, "pw");
    // The backup supplies the file entry and the single stored version whose ids are used below.
    backUp(a, plan, "A's plan");
    const Json::Value files = parse(
        request("GET", "/vrapi/localfiles?numVersions=0&pathMatches=" + folder + "/a.txt", {authHeader(a)}).body);
    ASSERT_EQ(files["files"].size(), 1u) << files;
    const std::string file = files["files"][0]["fileInfoGUID"].asString();
    const std::string versions = "/vrapi/localfiles/" + file + "/storedfileversions";
    // Kept as raw text and compared at the very end, after B's attempts to set status, state and
    // label.
    const std::string versionsBefore = request("GET", versions, {authHeader(a)}).body;
    ASSERT_EQ(parse(versionsBefore).size(), 1u) << versionsBefore;
    // The version's row id: the status, state and label routes name it.
    const std::string version = parse(versionsBefore)[0]["ID"].asString();
    ASSERT_FALSE(version.empty()) << versionsBefore;

    struct Case {
        std::string method, path, body;
    };
    // Builds the same requests in the same order for any pair of ids, so that entries of two lists
    // can be compared by index. The version id is captured and stays A's real one in both lists;
    // only the plan and file ids differ.
    const auto casesFor = [&](const std::string& p, const std::string& f) {
        return std::vector<Case>{
            {"POST", "/vrapi/backupplans/" + p + "/backupjob", ""},
            {"DELETE", "/vrapi/backupplans/" + p + "/backupjob", ""},
            {"GET", "/vrapi/localfiles/" + f + "/storedfileversions", ""},
            {"POST", "/vrapi/localfiles/" + f + "/storedfileversions/" + version + "/status", R"({"status": 3})"},
            {"POST", "/vrapi/localfiles/" + f + "/storedfileversions/" + version + "/state", R"({"state": 1})"},
            {"POST", "/vrapi/localfiles/" + f + "/storedfileversions/" + version + "/label", R"({"label": "B's"})"},
            {"GET", "/vrapi/fileinfo/" + f, ""},
            {"GET", "/vrapi/backupplans/" + p + "/storagedestinations", ""},
            {"POST", "/vrapi/restorejobs", Json::FastWriter().write(restoreBody(folder + "-b", f))},
        };
    };
    const std::vector<Case> real = casesFor(plan, file);
    const std::vector<Case> fresh = casesFor(createRandomUuidString(), createRandomUuidString());
    for (std::size_t i = 0; i < real.size(); ++i) {
        SCOPED_TRACE(real[i].method + " " + real[i].path);
        // B's token with A's ids; the twin request below uses B's token with random ids. Comparing
        // the two replies avoids fixing a status for each route.
        const UiApiReply withA = request(real[i].method, real[i].path, {authHeader(b), jsonContent()}, real[i].body);
        const UiApiReply unknown =
            request(fresh[i].method, fresh[i].path, {authHeader(b), jsonContent()}, fresh[i].body);
        EXPECT_EQ(withA.status, unknown.status) << withA.body << " / " << unknown.body;
        const auto errorStatus = [](const UiApiReply& reply) {
            const Json::Value body = parse(reply.body);
            // A body that is not an object, such as a list, gives a null value, and so does an
            // object without "status"; both replies must then agree on that.
            return body.isObject() ? body["status"] : Json::Value();
        };
        EXPECT_EQ(errorStatus(withA), errorStatus(unknown)) << withA.body << " / " << unknown.body;
        // The trailing slash selects the status, state and label routes and leaves out the plain
        // list. Without this check two 404 replies would agree although no member had run.
        if (real[i].path.find("/storedfileversions/") != std::string::npos)
            EXPECT_NE(withA.status, 404) << withA.body;
    }
    // Belongs before the next part, where A's own restore names the same target folder.
    EXPECT_FALSE(std::filesystem::exists(folder + "-b"));

    // A token but no plan access: B has not logged in to A's password plan.
    std::string machine;
    ASSERT_TRUE(getMachineRegistryString("machineGUID", machine));
    const std::string aUser = parse(request("GET", "/vrapi/user", {authHeader(a)}).body)["userId"].asString();
    // The shared routes name a plan by three ids in this order: user, machine, plan.
    const std::string owner = aUser + "/" + machine + "/" + plan;
    const std::string shared = "/vrapi/sharedbackupplans/" + owner;
    const std::string folderId = folderEntry(a, folder);
    // B sends each request first and must get 401, then A sends the same one and must get 200. The
    // second reply shows that the path and body are valid, so the refusal is due to who asks.
    for (const Case& c : std::vector<Case>{
             {"GET", shared + "/fileinfo", ""},
             {"GET", shared + "/fileinfo/" + folderId, ""},
             {"GET", shared + "/" + file + "/storedfileversions", ""},
             {"GET", shared + "/sharedfiles", ""},
             {"POST", "/vrapi/restorejobs/" + owner, Json::FastWriter().write(restoreBody(folder + "-b", folderId))},
         }) {
        const UiApiReply refused = request(c.method, c.path, {authHeader(b), jsonContent()}, c.body);
        EXPECT_EQ(refused.status, 401) << c.method << " " << c.path << " " << refused.body;
        const UiApiReply owners = request(c.method, c.path, {authHeader(a), jsonContent()}, c.body);
        EXPECT_EQ(owners.status, 200) << c.path << " " << owners.body;
        if (c.method == "POST") // the restore ends before the agent stops
            EXPECT_TRUE(waitForRestoreStatus(a, parse(owners.body)["jobID"].asString(), 4));
    }
    EXPECT_EQ(request("GET", versions, {authHeader(a)}).body, versionsBefore);
}

} // namespace
} // namespace zarv::test
