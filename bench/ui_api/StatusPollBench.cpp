// GET /vrapi/status with "If-None-Match: 0" (a full document every time) for
// one identity with 50 plans and 20 alerts (each alert adds an event), from 1
// and 4 clients against the running agent; the baseline serves the same bytes
// from a plain POCO handler on loopback. Target: p99 under 10 ms with 4 clients.
#include "BenchAgent.h"
#include "FileText.h"
#include "LoadRun.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "ui_api/dispatch/SessionManager.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>

namespace zarv {
namespace {

// With 4 clients a batch is 800 requests.
constexpr int kRequestsPerClient = 200;

// Runs inside the agent: the identity, its plans and alerts, and a session.
void seedIdentity(const std::string& tokenPath) {
    // Seeding runs alongside the agent's own start, so it waits for the started line in the log
    // before it uses the registry and the session manager.
    test::waitForText(test::agentLogPath(), test::AgentWithDoubles::kStartedLine);
    const VRIdentifier identity = data::VRIdentifierRegistry::instance()->createUserDatabase(
        VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()), "");
    Poco::Data::Session session = data::getBackupSession(identity);
    data::BackupPlanStore plans(&session);
    for (int i = 0; i < 50; ++i) {
        data::BackupPlan plan;
        plan.name = "Plan " + std::to_string(i);
        plan.replicationCntDesired = 1;
        plan.maxFileSize = 100;
        plan.versionPolicyType = 4;
        plans.addBackupPlan(plan);
    }
    data::BackupAlertStore alerts(&session);
    for (int i = 0; i < 20; ++i)
        alerts.addAlert("storage", "Storage", "bench-" + std::to_string(i), data::kStorageSetupAlert, "Alert %d", i);
    // The temporary stream closes at the end of this statement, so the token is complete on disk
    // before the rename. The rename then makes it appear under its final name in one step, and a
    // reader never sees half a token. Being last, it also tells the reader that the plans and
    // alerts have been added.
    std::ofstream(tokenPath + ".part") << ui_api::getSessionManager()->addSession(identity);
    std::rename((tokenPath + ".part").c_str(), tokenPath.c_str());
}

struct RunningAgent {
    // The callback reads the environment's root through `this` before this constructor is done.
    // That works because BenchAgent constructs its environment before it starts the agent.
    RunningAgent() : process([this] { seedIdentity(tokenPath()); }) {
        // An absent file reads as empty: wait for the token itself.
        while (test::readWholeFile(tokenPath()).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token = test::readWholeFile(tokenPath());
    }

    std::string tokenPath() const { return process.environment.root() + "/token"; }

    bench::BenchAgent process;
    std::string token;
};

// Started on first use and shared by the benchmarks here, so the seeding is done once and they
// poll the same identity.
RunningAgent& runningAgent() {
    static RunningAgent agent;
    return agent;
}

bench::LoadRun::Headers statusHeaders() {
    return {{"X-VR-Auth", runningAgent().token}, {"If-None-Match", "0"}};
}

// One full document as the agent sends it.
const std::string& documentBytes() {
    // Fetched once, on the first call. BM_PlainPocoSameBytes calls it before its server starts, so
    // the fetch stays out of the timed batches and the handler threads find the text ready.
    static const std::string bytes = [] {
        Poco::Net::HTTPClientSession session("127.0.0.1", runningAgent().process.port);
        Poco::Net::HTTPRequest request("GET", "/vrapi/status", Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : statusHeaders())
            request.set(name, value);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& stream = session.receiveResponse(response);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }();
    return bytes;
}

// Does no work beyond POCO's own HTTP handling and a copy of ready bytes, so the ratios show what
// the agent adds.
class SameBytesHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("application/json; charset=utf-8");
        response.set("ETag", "1");
        response.setContentLength(static_cast<std::streamsize>(documentBytes().size()));
        response.send() << documentBytes();
    }
};

class SameBytesFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // The server takes ownership of the handler and deletes it after the request.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new SameBytesHandler;
    }
};

// Indexed by the number of clients, 1 or 4, hence five places. The plain benchmark fills it and
// the agent benchmark reads it; a larger Arg needs a larger array.
bench::Measured plainResult[5];

void BM_PlainPocoSameBytes(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const std::string& bytes = documentBytes();
    Poco::ThreadPool pool(2, 20, 60);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // Caps the server at 4 threads, one for each client in the largest case, although the pool
    // could grow to 20.
    params->setMaxThreads(4);
    Poco::Net::ServerSocket socket;
    // Port 0 lets the system choose a free port; the clients take the real one from
    // socket.address().
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    Poco::Net::HTTPServer server(new SameBytesFactory, pool, socket, params);
    server.start();
    {
        // The inner scope ends the client sessions before the server is stopped.
        bench::LoadRun run(socket.address().port(), "/vrapi/status", statusHeaders(), bytes, clients, kRequestsPerClient);
        for (auto _ : state)
            state.SetIterationTime(run.batch());
        // The library may call this function several times with growing iteration counts to reach
        // the minimum time; the last call's result stays.
        plainResult[clients] = run.result();
        bench::report(state, run, plainResult[clients]);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes.size());
    // Connections still open are aborted, then the pool's threads are waited for before the locals
    // they use are destroyed.
    server.stopAll(true);
    pool.joinAll();
}

void BM_AgentStatusFullDocument(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    // The empty expected body means replies are checked for status 200 but not compared, unlike in
    // the plain run.
    bench::LoadRun run(runningAgent().process.port, "/vrapi/status", statusHeaders(), "", clients, kRequestsPerClient);
    for (auto _ : state)
        state.SetIterationTime(run.batch());
    const bench::Measured measured = run.result();
    bench::report(state, run, measured);
    state.counters["document_bytes"] = static_cast<double>(documentBytes().size());
    const bench::Measured& plain = plainResult[clients];
    // Zero when the plain benchmark did not run, for instance because of a filter; the ratios are
    // then left out instead of dividing by zero. A rate of 4,000 against 5,000 gives 0.8.
    if (plain.requestsPerSecond > 0) {
        state.counters["rate_vs_plain"] = measured.requestsPerSecond / plain.requestsPerSecond;
        state.counters["p99_vs_plain"] = measured.p99Microseconds / plain.p99Microseconds;
    }
}

// Must stay registered before the agent benchmark, which reads the results this one leaves in
// plainResult.
BENCHMARK(BM_PlainPocoSameBytes)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AgentStatusFullDocument)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
} // namespace zarv
