// The agent's memory after large request bodies: 16 clients at once each
// POST /vrapi/vaultrings with a 1 MiB JSON body (an array of half a million
// zeros, a parsed tree many times its size; refused, no token needed), to the
// agent in a child process. Counters: "before_MB" (its resident size before),
// "peak_above_MB" (its highest while they ran, less that), "settled_above_MB"
// (20 s after the last reply, less that; target at most 40).
#include "BenchAgent.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zarv {
namespace {

constexpr int kClients = 16;
constexpr std::size_t kBodyBytes = 1024 * 1024;
constexpr int kSettleSeconds = 20;

double residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

std::string zerosArray() {
    std::string body = "[0";
    while (body.size() + 2 < kBodyBytes)
        body += ",0";
    return body + "]";
}

void LargeBodies(benchmark::State& state) {
    for (auto _ : state) {
        bench::BenchAgent agent;
        const pid_t pid = agent.running.agent->pid();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = residentMB(pid);
        const std::string body = zerosArray();
        std::atomic<int> answered{0};
        std::atomic<bool> done{false};
        double peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, residentMB(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                const auto reply = agent.running.client->request(
                    "POST", "/vrapi/vaultrings", {{"Content-Type", "application/json"}}, body);
                if (reply.status >= 400 && reply.status < 500)
                    ++answered;
            });
        for (std::thread& client : clients)
            client.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        done = true;
        sampler.join();
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        const double settled = residentMB(pid);
        if (answered != kClients)
            state.SkipWithError("a request was not refused as a bad request");
        state.counters["before_MB"] = before;
        state.counters["peak_above_MB"] = peak - before;
        state.counters["settled_above_MB"] = settled - before;
    }
}
BENCHMARK(LargeBodies)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv
