// Requests per second and p99 latency of a cheap authenticated route on the
// UI API server, against a bare HTTP server with the same parameters that
// answers the same bytes. 4 client threads on kept-alive connections.
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"
#include "ui_api/UIAPISubSystem.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/dispatch/SessionRequestHandler.h"
#include "ui_api/json/JsonText.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/Application.h>
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv {
namespace {

constexpr int kClientThreads = 4;
constexpr int kRequestsPerThread = 500;

// A fixed document of 200 bytes in its styled form.
const Json::Value& fixedDocument() {
    static const Json::Value document = [] {
        Json::Value value;
        value["name"] = "benchmark";
        value["payload"] = std::string(160, 'x');
        return value;
    }();
    return document;
}

const std::string& fixedText() {
    static const std::string text = json::toStyledText(fixedDocument());
    return text;
}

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
    UIAPISubSystem* api;

private:
    class CheapHandler : public ui_api::BaseRequestHandler {
    public:
        using ui_api::BaseRequestHandler::BaseRequestHandler;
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

struct Measured {
    double requestsPerSecond = 0;
    double p99Microseconds = 0;
};

Measured bareResult;

// Runs kRequestsPerThread requests on each client thread's kept-alive session.
class LoadRun {
public:
    LoadRun(std::uint16_t port, std::string path, std::string token) : path_(std::move(path)), token_(std::move(token)) {
        for (int i = 0; i < kClientThreads; ++i)
            sessions_.push_back(std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port));
    }

    // Wall seconds of one batch; latencies are kept.
    double batch() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < kClientThreads; ++i)
            threads.emplace_back([this, i] { runClient(*sessions_[static_cast<std::size_t>(i)]); });
        for (auto& thread : threads)
            thread.join();
        requests_ += kClientThreads * kRequestsPerThread;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wallSeconds_ += seconds;
        return seconds;
    }

    Measured result() {
        std::sort(latencies_.begin(), latencies_.end());
        Measured measured;
        measured.requestsPerSecond = static_cast<double>(requests_) / wallSeconds_;
        if (!latencies_.empty())
            measured.p99Microseconds = latencies_[latencies_.size() * 99 / 100];
        return measured;
    }

private:
    void runClient(Poco::Net::HTTPClientSession& session) {
        std::vector<double> latencies;
        latencies.reserve(kRequestsPerThread);
        std::string body;
        for (int i = 0; i < kRequestsPerThread; ++i) {
            const auto start = std::chrono::steady_clock::now();
            Poco::Net::HTTPRequest request("GET", path_, Poco::Net::HTTPMessage::HTTP_1_1);
            request.setKeepAlive(true);
            request.set("X-VR-Auth", token_);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& stream = session.receiveResponse(response);
            body.assign(std::istreambuf_iterator<char>(stream), {});
            if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || body != fixedText())
                throw std::runtime_error("unexpected reply");
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
    }

    std::string path_;
    std::string token_;
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> sessions_;
    std::mutex mutex_;
    std::vector<double> latencies_;
    std::uint64_t requests_ = 0;
    double wallSeconds_ = 0;
};

void report(benchmark::State& state, const Measured& measured) {
    state.counters["req_per_s"] = measured.requestsPerSecond;
    state.counters["p99_us"] = measured.p99Microseconds;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClientThreads * kRequestsPerThread);
}

void BM_BarePocoServer(benchmark::State& state) {
    Poco::ThreadPool pool(2, 20, 60);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(4);
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    Poco::Net::HTTPServer server(new BareFactory, pool, socket, params);
    server.start();
    LoadRun run(socket.address().port(), "/vrapi/bench", "none");
    for (auto _ : state)
        state.SetIterationTime(run.batch());
    bareResult = run.result();
    report(state, bareResult);
    server.stopAll(true);
    pool.joinAll();
}

void BM_UiApiAuthenticatedRoute(benchmark::State& state) {
    test::XdgEnvironment environment;
    Poco::AutoPtr<ApiApplication> application(new ApiApplication);
    application->api->initialize(*application);
    const std::string token = ui_api::getSessionManager()->addSession(
        VRIdentifier(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                     MachineID(createRandomUuidString())));
    Measured measured;
    {
        LoadRun run(application->api->port(), "/vrapi/bench", token);
        for (auto _ : state)
            state.SetIterationTime(run.batch());
        measured = run.result();
    }
    report(state, measured);
    if (bareResult.requestsPerSecond > 0 && bareResult.p99Microseconds > 0) {
        // Targets: at least 0.8 of the bare rate, p99 within 1.5 times.
        state.counters["rate_vs_bare"] = measured.requestsPerSecond / bareResult.requestsPerSecond;
        state.counters["p99_vs_bare"] = measured.p99Microseconds / bareResult.p99Microseconds;
    }
    application->api->uninitialize();
}

BENCHMARK(BM_BarePocoServer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UiApiAuthenticatedRoute)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace zarv
