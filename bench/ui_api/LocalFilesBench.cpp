// GET /vrapi/localfiles (the default page, and "nameContains") on a catalog of
// 100,000 files with a version each, through the running agent with a
// logged-in user's token, against the same page made in this process on the
// same catalog: LocalFileQueryStore::queryFiles and the route's page writer.
// Each iteration sends one request and makes one direct page, so both sides
// see the same machine load; every reply must be the direct page byte for
// byte. Counters: "route_us" and "direct_us" (mean per page), "ratio" (route
// over direct; target at most 1.5), "p99_us" (the route's p99 latency),
// "page_bytes" and "seed_s" (filling the catalog in one transaction).
#include "BenchAgent.h"
#include "IdentityCatalog.h"
#include "LoadRun.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/FileInfoStore.h"
#include "datastore/LocalFileQueryStore.h"
#include "ui_api/documents/CatalogJson.h"
#include "ui_api/json/JsonText.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace Poco::Data::Keywords;

constexpr int kCatalogFiles = 100000;
constexpr int kPages = 100; // of each side and case
const char* const kCommunityPassword = "community";

void require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

std::vector<data::FileInfo> catalogFiles(const std::string& planGUID) {
    std::vector<data::FileInfo> files(kCatalogFiles);
    for (int i = 0; i < kCatalogFiles; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/home/me/Documents/folder%03d/file%06d.dat", i % 500, i);
        data::FileInfo& file = files[static_cast<std::size_t>(i)];
        file.backupPlanGUID = planGUID;
        file.sourcePath = path;
        file.name = file.sourcePath.substr(file.sourcePath.rfind('/') + 1);
        file.type = data::FileInfo::File;
        file.status = 1;
        file.numVersions = 1;
        file.latestFileVersionNum = 1;
        file.latestFileSize = 4096 * (i % 100);
    }
    return files;
}

// The agent, a user made through it (its token), and that user's catalog
// filled from this process in one transaction.
struct LocalFilesSetting {
    LocalFilesSetting() {
        const test::DoublePool pool = agent.running.service->addPool("Home", kCommunityPassword);
        test::NewUser user;
        user.email = "bench@example.org";
        const test::UiApiClient client(agent.port, false);
        token = test::createUser(client, pool.id.toString(), kCommunityPassword, user);
        require(!token.empty(), "user creation: " + agent.running.agent->output());
        const test::UiApiReply account = client.request("GET", "/vrapi/user", {test::authHeader(token)});
        Json::Value parsed;
        Json::Reader().parse(account.body, parsed);
        identity = VRIdentifier(pool.id, UserID(parsed["userId"].asString()), getMachineID());

        // After the agent's fork: SQLite is set up once per process.
        test::setUpSqliteAsTheAgentDoes();
        test::IdentityCatalog catalog(identity);
        std::vector<data::FileInfo> files = catalogFiles(catalog.addPlan("Documents"));
        Poco::Data::Session session = catalog.session();
        const auto start = Clock::now();
        data::FileInfoStore store(&session);
        require(store.createFileInfo(files), "files: " + store.getLastError());
        seedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The statistics the agent's pool gathers when it opens a catalog.
        session << "ANALYZE", now;
    }

    bench::BenchAgent agent;
    std::string token;
    VRIdentifier identity;
    double seedSeconds = 0;
};

LocalFilesSetting& setting() {
    static LocalFilesSetting made;
    return made;
}

// The page as the route writes it, made in this process.
std::string directPage(const data::LocalFileQueryStore::Query& query) {
    Poco::Data::Session session = data::getBackupSession(setting().identity);
    data::LocalFileQueryStore store(&session);
    LocalFilePage page;
    require(store.queryFiles(query, "", page), "queryFiles: " + store.getLastError());
    Json::Value reply;
    json::toJson(page, reply);
    return json::toStyledText(reply);
}

struct Case {
    const char* path;
    data::LocalFileQueryStore::Query query;
    int matching; // the page's "totalFileCount"
};

const Case kCases[] = {
    {"/vrapi/localfiles", {}, kCatalogFiles},
    {"/vrapi/localfiles?nameContains=e0999", {{"nameContains", "e0999"}}, 100}, // file099900 .. file099999
};

void BM_LocalFilesRouteAgainstDirect(benchmark::State& state) {
    const Case& tested = kCases[state.range(0)];
    LocalFilesSetting& made = setting();
    const std::string expected = directPage(tested.query);
    Json::Value parsed;
    Json::Reader().parse(expected, parsed);
    require(parsed["totalFileCount"].asInt() == tested.matching, "the catalog's page");

    bench::LoadRun route(made.agent.port, tested.path, {test::authHeader(made.token)}, expected, 1, 1);
    double routeSeconds = 0;
    double directSeconds = 0;
    for (auto _ : state) {
        const double batchSeconds = route.batch();
        routeSeconds += batchSeconds;
        state.SetIterationTime(batchSeconds);
        const auto start = Clock::now();
        require(directPage(tested.query) == expected, "direct page");
        directSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const bench::Measured measured = route.result();
    bench::report(state, route, measured);
    const double pages = static_cast<double>(route.requests());
    state.counters["route_us"] = routeSeconds / pages * 1e6;
    state.counters["direct_us"] = directSeconds / pages * 1e6;
    state.counters["ratio"] = routeSeconds / directSeconds;
    state.counters["page_bytes"] = static_cast<double>(expected.size());
    state.counters["seed_s"] = made.seedSeconds;
}

BENCHMARK(BM_LocalFilesRouteAgainstDirect)
    ->ArgName("nameContains")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPages);

} // namespace
} // namespace zarv
