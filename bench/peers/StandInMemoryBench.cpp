// Memory of the storage-service stand-in as `make run` starts it (its own
// program keeping its data in a folder): 1,000 MB of distinct chunks PUT over
// HTTP by four clients at once, sizes from 4 KiB to 8 MiB. rss_growth_MB (its
// resident size after the run less its resident size at start) stays under 50;
// peak_MB is its highest resident size meanwhile.
//
// PUT rate of the same program, as a backup's workers send: 8 clients at once,
// chunks of 4-64 KiB and a tenth of 1 MiB; puts_per_s and the stand-in's CPU
// per PUT (cpu_ms_per_put, target at most 0.3), with its syncs grouped (as
// `make run` starts it) and with one sync per PUT (--sync-each-put).
//
// One chunk of 16 KiB PUT by N holders one after the other (identical files
// of N versions), in a folder and in memory: pack_MB against bound_MB (N
// times the pack growth of the first PUT less its body, plus one body:
// target pack_MB at most 2x bound_MB), and the PUT rate of the last 200
// against the first 200 (rate_ratio, target at least 0.5).
//
// Restart: 1 GB in 100,000 chunks PUT by 8 clients, the program killed
// (SIGKILL) and started again on its folder: restart_s until it listens
// (target at most 5), then every chunk fetched (missing must be 0).
//
// Restores: every chunk fetched three times in a row; the resident size after
// each round must not grow.
#include "StorageDoubleProgram.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <istream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zarv::test::StorageDoubleProgram;

constexpr std::uint64_t kTotalBytes = 1000ull * 1000 * 1000;
constexpr int kClients = 4;
const std::uint64_t kSizes[] = {4 * 1024, 64 * 1024, 1024 * 1024, 8 * 1024 * 1024, 300 * 1024, 2 * 1024 * 1024};

double statusMB(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) * 1024.0 / 1e6;
    throw std::runtime_error(std::string("no ") + field + " for the stand-in");
}

// A client connection kept between requests, as the agent's senders keep theirs.
class KeptSession : public Poco::Net::HTTPClientSession {
public:
    explicit KeptSession(std::uint16_t port) : HTTPClientSession("127.0.0.1", port) { setKeepAlive(true); }
};

std::string chunkId(std::uint64_t n) {
    char id[41];
    std::snprintf(id, sizeof id, "%040llx", static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ull));
    return id;
}

// One PUT of chunk n's first `size` bytes of `body`, made distinct as distinct
// chunks are; false on any reply other than 200.
bool putChunk(Poco::Net::HTTPClientSession& session, const zarv::VaultRingID& pool, std::uint64_t n,
              std::string& body, std::uint64_t size, const std::string& signature = {}) {
    for (std::size_t i = 0; i < size; i += 4096)
        body[i] = static_cast<char>(n + i / 4096);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT,
                                   "/vrapi/storage/" + pool.toString() + "/" + chunkId(n),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "1");
    request.set("X-Owner", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    request.set("X-Signature", signature.empty() ? chunkId(n) + ".1.0" : signature);
    request.setContentLength64(static_cast<Poco::Int64>(size));
    session.sendRequest(request).write(body.data(), static_cast<std::streamsize>(size));
    Poco::Net::HTTPResponse response;
    std::istream& reply = session.receiveResponse(response);
    reply.ignore(std::numeric_limits<std::streamsize>::max());
    return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK;
}

// Sends PUTs of chunk numbers first, first + kClients, ... until the total is
// reached; false on any reply other than 200.
bool putChunks(std::uint16_t port, const zarv::VaultRingID& pool, std::atomic<std::uint64_t>& stored, int first) {
    KeptSession session(port);
    std::string body(8 * 1024 * 1024, '\0');
    for (std::uint64_t n = static_cast<std::uint64_t>(first);; n += kClients) {
        const std::uint64_t size = kSizes[n % std::size(kSizes)];
        if (stored.fetch_add(size) >= kTotalBytes)
            return true;
        if (!putChunk(session, pool, n, body, size))
            return false;
    }
}

// Runs `work` for clients 0 .. clients - 1 at once and takes their time as
// the iteration's; a client whose work fails or throws marks it failed.
double runClients(benchmark::State& state, int clients, const std::function<bool(int client)>& work) {
    std::atomic<bool> ok{true};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            try {
                if (!work(client))
                    ok = false;
            } catch (const std::exception&) {
                ok = false;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!ok)
        state.SkipWithError("a PUT failed");
    return seconds;
}

void StandInStores1000MB(benchmark::State& state) {
    for (auto _ : state) {
        zarv::test::XdgEnvironment environment;
        StorageDoubleProgram program(environment.root() + "/storage", StorageDoubleProgram::freePort());
        const zarv::VaultRingID pool = program.start({"bench:secret"}).at(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double atStart = statusMB(program.pid(), "VmRSS");

        std::atomic<std::uint64_t> stored{0};
        const double seconds =
            runClients(state, kClients, [&](int client) { return putChunks(program.port(), pool, stored, client); });

        const double atEnd = statusMB(program.pid(), "VmRSS");
        state.counters["rss_start_MB"] = atStart;
        state.counters["rss_end_MB"] = atEnd;
        state.counters["rss_growth_MB"] = atEnd - atStart;
        state.counters["peak_MB"] = statusMB(program.pid(), "VmHWM");
        state.counters["stored_MB"] = static_cast<double>(kTotalBytes) / 1e6;
        state.counters["MB_per_s"] = static_cast<double>(kTotalBytes) / 1e6 / seconds;
        if (atEnd - atStart > 50)
            state.SkipWithError(("the stand-in grew by more than 50 MB: from " + std::to_string(atStart) + " to " +
                                 std::to_string(atEnd))
                                    .c_str());
        program.stop();
    }
}
BENCHMARK(StandInStores1000MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Argument 0: syncs grouped; 1: one sync per PUT.
void StandInPutRate(benchmark::State& state) {
    constexpr int kRateClients = 8;
    constexpr int kPutsPerClient = 500;
    for (auto _ : state) {
        zarv::test::XdgEnvironment environment;
        StorageDoubleProgram program(environment.root() + "/storage", StorageDoubleProgram::freePort());
        const std::vector<std::string> options =
            state.range(0) == 1 ? std::vector<std::string>{"--sync-each-put"} : std::vector<std::string>{};
        const zarv::VaultRingID pool = program.start({"bench:secret"}, options).at(0);
        const double cpuAtStart = program.cpuSeconds();
        const double seconds = runClients(state, kRateClients, [&](int client) {
            KeptSession session(program.port());
            std::string body(1024 * 1024, '\0');
            bool ok = true;
            for (int i = 0; i < kPutsPerClient; ++i) {
                const auto n = static_cast<std::uint64_t>(client * kPutsPerClient + i);
                const std::uint64_t size = n % 10 == 9 ? 1024 * 1024 : 4096 + (n * 7919) % (60 * 1024);
                ok = putChunk(session, pool, n, body, size) && ok;
            }
            return ok;
        });
        constexpr double puts = kRateClients * kPutsPerClient;
        state.counters["puts_per_s"] = puts / seconds;
        state.counters["cpu_ms_per_put"] = (program.cpuSeconds() - cpuAtStart) * 1000.0 / puts;
        program.stop();
    }
}
BENCHMARK(StandInPutRate)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Whether chunk n comes back whole: the bytes putChunk sent for it.
bool chunkServed(Poco::Net::HTTPClientSession& session, const zarv::VaultRingID& pool, std::uint64_t n,
                 std::uint64_t size) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                   "/vrapi/storage/" + pool.toString() + "/" + chunkId(n),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "1");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& reply = session.receiveResponse(response);
    std::string got((std::istreambuf_iterator<char>(reply)), std::istreambuf_iterator<char>());
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || got.size() != size)
        return false;
    for (std::size_t i = 0; i < size; i += 4096)
        if (got[i] != static_cast<char>(n + i / 4096))
            return false;
    return true;
}

std::uint64_t packBytes(const std::string& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/chunks"))
        total += entry.file_size();
    return total;
}

// Arguments: the number of holders; 0 in a folder, 1 in memory.
void StandInHolders(benchmark::State& state) {
    constexpr std::uint64_t kSize = 16 * 1024;
    constexpr int kTimed = 200;
    const int holders = static_cast<int>(state.range(0));
    const bool inMemory = state.range(1) == 1;
    for (auto _ : state) {
        zarv::test::XdgEnvironment environment;
        const std::string folder = environment.root() + "/storage";
        std::unique_ptr<StorageDoubleProgram> program =
            inMemory ? std::make_unique<StorageDoubleProgram>()
                     : std::make_unique<StorageDoubleProgram>(folder, StorageDoubleProgram::freePort());
        const zarv::VaultRingID pool = program->start({"bench:secret"}).at(0);
        KeptSession session(program->port());
        std::string body(kSize, '\0');
        double oneHolder = 0;
        double first = 0;
        double last = 0;
        bool ok = true;
        const auto start = std::chrono::steady_clock::now();
        auto timedFrom = start;
        for (int i = 0; i < holders; ++i) {
            if (i == holders - kTimed)
                timedFrom = std::chrono::steady_clock::now();
            ok = putChunk(session, pool, 1, body, kSize, "holder-" + std::to_string(i)) && ok;
            if (i == 0 && !inMemory)
                oneHolder = static_cast<double>(packBytes(folder)) - static_cast<double>(kSize);
            if (i == kTimed - 1)
                first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const auto end = std::chrono::steady_clock::now();
        last = std::chrono::duration<double>(end - timedFrom).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (!ok)
            state.SkipWithError("a PUT failed");
        state.counters["first_puts_per_s"] = kTimed / first;
        state.counters["last_puts_per_s"] = kTimed / last;
        state.counters["rate_ratio"] = first / last;
        if (!inMemory) {
            const double bound = holders * oneHolder + static_cast<double>(kSize);
            state.counters["pack_MB"] = static_cast<double>(packBytes(folder)) / 1e6;
            state.counters["bound_MB"] = bound / 1e6;
            state.counters["pack_vs_bound"] = static_cast<double>(packBytes(folder)) / bound;
        }
        program->stop();
    }
}
BENCHMARK(StandInHolders)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void StandInRestart(benchmark::State& state) {
    constexpr std::uint64_t kChunks = 100000;
    constexpr std::uint64_t kSize = 10 * 1000;
    constexpr int kRestartClients = 8;
    for (auto _ : state) {
        zarv::test::XdgEnvironment environment;
        const std::string folder = environment.root() + "/storage";
        StorageDoubleProgram program(folder, StorageDoubleProgram::freePort());
        const zarv::VaultRingID pool = program.start({"bench:secret"}).at(0);
        runClients(state, kRestartClients, [&](int client) {
            KeptSession session(program.port());
            std::string body(kSize, '\0');
            bool ok = true;
            for (std::uint64_t n = static_cast<std::uint64_t>(client); n < kChunks; n += kRestartClients)
                ok = putChunk(session, pool, n, body, kSize) && ok;
            return ok;
        });
        program.kill();
        const auto start = std::chrono::steady_clock::now();
        program.start();
        const double restart = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::atomic<std::uint64_t> missing{0};
        runClients(state, kRestartClients, [&](int client) {
            KeptSession session(program.port());
            for (std::uint64_t n = static_cast<std::uint64_t>(client); n < kChunks; n += kRestartClients)
                if (!chunkServed(session, pool, n, kSize))
                    ++missing;
            return true;
        });
        state.SetIterationTime(restart);
        state.counters["restart_s"] = restart;
        state.counters["pack_MB"] = static_cast<double>(packBytes(folder)) / 1e6;
        state.counters["missing"] = static_cast<double>(missing.load());
        program.stop();
    }
}
BENCHMARK(StandInRestart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Restores read every chunk back, over as many kept connections as the
// agent's restore holds: 30,000 chunks of 4-64 KiB fetched three times in a
// row by 32 clients. rss_MB_after_1..3 (a second and a half after each
// round, once idle memory went back) must not grow from round to round
// (rss_growth_MB, target at most 0.5); peak_MB is the highest meanwhile.
void StandInRestoresThreeTimes(benchmark::State& state) {
    constexpr std::uint64_t kChunks = 30000;
    constexpr int kRestoreClients = 32;
    const auto sizeOf = [](std::uint64_t n) { return 4096 + (n * 7919) % (60 * 1024); };
    const auto eachClient = [&](std::uint16_t port, const std::function<bool(KeptSession&, std::uint64_t)>& work) {
        return [port, work](int client) {
            KeptSession session(port);
            bool ok = true;
            for (std::uint64_t n = static_cast<std::uint64_t>(client); n < kChunks; n += kRestoreClients)
                ok = work(session, n) && ok;
            return ok;
        };
    };
    for (auto _ : state) {
        zarv::test::XdgEnvironment environment;
        StorageDoubleProgram program(environment.root() + "/storage", StorageDoubleProgram::freePort());
        const zarv::VaultRingID pool = program.start({"bench:secret"}).at(0);
        runClients(state, kRestoreClients, eachClient(program.port(), [&](KeptSession& session, std::uint64_t n) {
                       std::string body(sizeOf(n), '\0');
                       return putChunk(session, pool, n, body, body.size());
                   }));
        std::vector<double> after;
        double seconds = 0;
        for (int round = 1; round <= 3; ++round) {
            std::atomic<std::uint64_t> missing{0};
            seconds += runClients(state, kRestoreClients,
                                  eachClient(program.port(), [&](KeptSession& session, std::uint64_t n) {
                                      if (!chunkServed(session, pool, n, sizeOf(n)))
                                          ++missing;
                                      return true;
                                  }));
            if (missing > 0)
                state.SkipWithError("a chunk was not served whole");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            after.push_back(statusMB(program.pid(), "VmRSS"));
            state.counters["rss_MB_after_" + std::to_string(round)] = after.back();
        }
        state.SetIterationTime(seconds);
        state.counters["rss_growth_MB"] = after.back() - after.front();
        state.counters["peak_MB"] = statusMB(program.pid(), "VmHWM");
        program.stop();
    }
}
BENCHMARK(StandInRestoresThreeTimes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
