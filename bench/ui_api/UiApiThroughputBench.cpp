// Requests per second and p99 latency of a cheap authenticated route on the
// UI API server, against a bare HTTP server with the same parameters that
// answers the same bytes; and the same route over HTTPS, with a connection
// for each request as above and on kept-alive connections. 4 client threads,
// each on a connection of its own.
#include "LoadRun.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"
#include "ui_api/UIAPISubSystem.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/dispatch/SessionRequestHandler.h"
#include "ui_api/json/JsonText.h"
#include "utils/RegistrySettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/Application.h>
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarv {
namespace {

constexpr int kClientThreads = 4;
// A batch is 4 times 500, so 2,000 requests, and after one batch the p99 is the latency at index
// 1980.
constexpr int kRequestsPerThread = 500;

// A fixed document of 200 bytes in its styled form.
const Json::Value& fixedDocument() {
    // Built on the first call; initialization of a local static is thread-safe, so the server's
    // threads may call this at the same time.
    static const Json::Value document = [] {
        Json::Value value;
        value["name"] = "benchmark";
        value["payload"] = std::string(160, 'x');
        return value;
    }();
    return document;
}

const std::string& fixedText() {
    // The clients compare replies with this text, so the benchmark needs sendOkJson to write the
    // same bytes as toStyledText.
    static const std::string text = json::toStyledText(fixedDocument());
    return text;
}

// Holds the UI API server with a single cheap route. It is never run as an application: loadUiApi
// initializes and uninitializes the API subsystem by hand, and main is there to return at once.
class ApiApplication : public Poco::Util::Application {
public:
    ApiApplication() {
        addSubsystem(new network::backup::NetworkSubsystem);
        api = new UIAPISubSystem({{UriElements("", {"vrapi", "bench"}),
                                   [](const HTTPServerRequest&, const std::vector<std::string>& segments) {
                                       return new CheapHandler(segments);
                                   }}});
        addSubsystem(api);
    }
    // Not owned here: addSubsystem hands the object to the application, so the pointer is valid as
    // long as the application lives.
    UIAPISubSystem* api;

private:
    class CheapHandler : public ui_api::BaseRequestHandler {
    public:
        using ui_api::BaseRequestHandler::BaseRequestHandler;
        // Gives the same method whatever the request is. The handler authenticates before it
        // replies, so that cost is in the measured time, while the bare server has no such step.
        std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest&) override {
            return HandlerMethod{[](HTTPServerRequest& request, HTTPServerResponse& response) {
                                     authenticate(request);
                                     sendOkJson(response, fixedDocument());
                                 },
                                 RouteAccess::session};
        }
    };

    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

// Ignores the request, so the "none" sent as its token is never looked at; the header is there to
// keep the requests alike.
class BareHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("application/json; charset=utf-8");
        response.setContentLength(static_cast<std::streamsize>(fixedText().size()));
        response.send() << fixedText();
    }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler;
    }
};

using bench::LoadRun;
using bench::Measured;

// Left by the bare benchmark for BM_UiApiAuthenticatedRoute; stays zero if the bare one did not
// run.
Measured bareResult;

void BM_BarePocoServer(benchmark::State& state) {
    Poco::ThreadPool pool(2, 20, 60);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // These limits belong to the comparison: if they differ from the UI API server's, the ratios
    // no longer show the cost of the route alone.
    params->setMaxQueued(100);
    params->setMaxThreads(4);
    Poco::Net::ServerSocket socket;
    // Port 0 asks the system for a free port, read back below from the socket.
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    Poco::Net::HTTPServer server(new BareFactory, pool, socket, params);
    server.start();
    LoadRun run(socket.address().port(), "/vrapi/bench", {{"X-VR-Auth", "none"}}, fixedText(), kClientThreads,
                kRequestsPerThread);
    for (auto _ : state)
        state.SetIterationTime(run.batch());
    bareResult = run.result();
    bench::report(state, run, bareResult);
    server.stopAll(true);
    pool.joinAll();
}

// The route on the UI API server, over HTTPS when `https`.
Measured loadUiApi(benchmark::State& state, bool https, bool keepAlive = false) {
    // Declared first so that it outlives the application, and made before the registry settings
    // below are written.
    test::XdgEnvironment environment;
    // The certificate is made for the machine's identity.
    if (https && !(setUserRegistryWord("UseHTTP", 0) &&
                   setMachineRegistryString("machineGUID", createRandomUuidString())))
        throw std::runtime_error("cannot ask for HTTPS");
    Poco::AutoPtr<ApiApplication> application(new ApiApplication);
    // Has to come before the port is read and the session is added; both belong to the running
    // server.
    application->api->initialize(*application);
    // The identity is three random identifiers, with no catalog made for it here: the route needs
    // a session and nothing more.
    const std::string token = ui_api::getSessionManager()->addSession(
        VRIdentifier(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                     MachineID(createRandomUuidString())));
    Measured measured;
    {
        // In a scope of its own so that the client connections are gone before the server is shut
        // down.
        LoadRun run(application->api->port(), "/vrapi/bench", {{"X-VR-Auth", token}}, fixedText(), kClientThreads,
                    kRequestsPerThread, https, keepAlive);
        for (auto _ : state)
            state.SetIterationTime(run.batch());
        measured = run.result();
        bench::report(state, run, measured);
    }
    application->api->uninitialize();
    return measured;
}

void BM_UiApiAuthenticatedRoute(benchmark::State& state) {
    const Measured measured = loadUiApi(state, false);
    // Both are divisors, so both must be above zero. For example, 8,000 requests per second
    // against a bare 10,000 gives 0.8, and 600 against 400 microseconds gives 1.5.
    if (bareResult.requestsPerSecond > 0 && bareResult.p99Microseconds > 0) {
        // Targets: at least 0.8 of the bare rate, p99 within 1.5 times.
        state.counters["rate_vs_bare"] = measured.requestsPerSecond / bareResult.requestsPerSecond;
        state.counters["p99_vs_bare"] = measured.p99Microseconds / bareResult.p99Microseconds;
    }
}

// A handshake for every request, or (kept alive) one for each client.
void BM_UiApiAuthenticatedRouteOverHttps(benchmark::State& state) {
    // The benchmark function runs for both arguments and perhaps several times for each, while the
    // static makes the SSL set-up happen once, before the first HTTPS server or client.
    static const bool sslReady = [] {
        Poco::Net::initializeSSL();
        return true;
    }();
    (void)sslReady;
    loadUiApi(state, true, state.range(0) != 0);
}

// Registered first because the next benchmark divides by its result.
BENCHMARK(BM_BarePocoServer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UiApiAuthenticatedRoute)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UiApiAuthenticatedRouteOverHttps)
    ->ArgName("keptAlive")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace
} // namespace zarv
