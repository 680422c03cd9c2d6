// Cost of page encryption: the same work on a keyed and on a plain database,
// through the pooled sessions every store uses, in one run. Each benchmark
// reports the keyed and plain times and their ratio ("keyed/plain"). The
// argument 1 runs under the agent's default soft heap limit (1 MiB), which
// caps every page cache of the process.

#include "XdgEnvironment.h"

#include "datastore/SchemaVersion.h"
#include "datastore/VRSessionPool.h"
#include "sqliteutils/PocoTransactionHelper.h"

#include <Poco/Data/Session.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

constexpr int kRows = 100000;
constexpr int kPointReads = 20000;
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

struct BenchSchema {
    static bool createTables(Poco::Data::Session& session)
    {
        session << "CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, guid TEXT, size INTEGER, "
                   "modified INTEGER, name TEXT)",
            now;
        return true;
    }
};
using BenchPool = VRSessionPool<BenchSchema>;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 100,000 rows in one transaction, one INSERT statement per row.
double insertRows(BenchPool& pool)
{
    Poco::Data::Session session = pool.get();
    const auto start = Clock::now();
    PocoTransactionHelper guard(session);
    for (int i = 0; i < kRows; ++i) {
        session << "INSERT INTO item(id, guid, size, modified, name) VALUES(?, ?, ?, ?, ?)", bind(i),
            bind("0f0e0d0c-0b0a-0908-0706-" + std::to_string(100000000000LL + i)), bind(Poco::Int64(i) * 4096),
            bind(Poco::Int64(1700000000) + i), bind("file number " + std::to_string(i) + ".dat"), now;
    }
    guard.commit();
    return secondsSince(start);
}

double readPoints(BenchPool& pool, unsigned seed)
{
    Poco::Data::Session session = pool.get();
    std::minstd_rand random(seed);
    std::uniform_int_distribution<int> ids(0, kRows - 1);
    const auto start = Clock::now();
    for (int i = 0; i < kPointReads; ++i) {
        int id = ids(random);
        std::string name;
        session << "SELECT name FROM item WHERE id = ?", use(id), into(name), now;
        benchmark::DoNotOptimize(name);
    }
    return secondsSince(start);
}

// Applies the benchmark's heap limit argument for its lifetime.
class HeapLimit {
public:
    explicit HeapLimit(const benchmark::State& state) { sqlite3_soft_heap_limit64(state.range(0) ? 1048576 : 0); }
    ~HeapLimit() { sqlite3_soft_heap_limit64(0); }
};

void report(benchmark::State& state, double keyed, double plain)
{
    state.counters["keyed_s"] = keyed / static_cast<double>(state.iterations());
    state.counters["plain_s"] = plain / static_cast<double>(state.iterations());
    state.counters["keyed/plain"] = keyed / plain;
}

void BM_Insert100kRowsInOneTransaction(benchmark::State& state)
{
    HeapLimit limit(state);
    double keyed = 0;
    double plain = 0;
    for (auto _ : state) {
        test::XdgEnvironment env;
        BenchPool keyedPool(env.root() + "/keyed.db", kKey);
        BenchPool plainPool(env.root() + "/plain.db", "");
        keyedPool.get();
        plainPool.get();
        plain += insertRows(plainPool);
        keyed += insertRows(keyedPool);
    }
    report(state, keyed, plain);
}
BENCHMARK(BM_Insert100kRowsInOneTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PointReadsByPrimaryKey(benchmark::State& state)
{
    HeapLimit limit(state);
    test::XdgEnvironment env;
    BenchPool keyedPool(env.root() + "/keyed.db", kKey);
    BenchPool plainPool(env.root() + "/plain.db", "");
    insertRows(keyedPool);
    insertRows(plainPool);
    double keyed = 0;
    double plain = 0;
    unsigned seed = 1;
    for (auto _ : state) {
        plain += readPoints(plainPool, seed);
        keyed += readPoints(keyedPool, seed);
        ++seed;
    }
    report(state, keyed, plain);
    state.SetItemsProcessed(state.iterations() * kPointReads * 2);
}
BENCHMARK(BM_PointReadsByPrimaryKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A new pooled connection: open, key derivation at the first read, WAL and
// cache settings (what a pool pays after its idle connections were closed).
void BM_OpenPooledConnection(benchmark::State& state)
{
    test::XdgEnvironment env;
    double keyed = 0;
    double plain = 0;
    {
        BenchPool keyedPool(env.root() + "/keyed.db", kKey);
        BenchPool plainPool(env.root() + "/plain.db", "");
        keyedPool.get();
        plainPool.get();
    }
    for (auto _ : state) {
        BenchPool keyedPool(env.root() + "/keyed.db", kKey);
        BenchPool plainPool(env.root() + "/plain.db", "");
        auto start = Clock::now();
        plainPool.get();
        plain += secondsSince(start);
        start = Clock::now();
        keyedPool.get();
        keyed += secondsSince(start);
    }
    report(state, keyed, plain);
}
BENCHMARK(BM_OpenPooledConnection)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
} // namespace zarv::data
