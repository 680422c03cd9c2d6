// The page cipher's cost: the same keyed WAL database work through the
// library's own provider and through the agent's, in one run. Each provider
// writes 12,000 pages of 4 KiB in commits of 20 pages (as the job's committer
// does), then reads them back on a new connection (every page decrypted once).
// Counters: µs a page written (commit included) and read for each, and
// "own/library" for both.

#include "XdgEnvironment.h"

#include "sqliteutils/PageCipher.h"
#include "sqliteutils/SqlCipher.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace zarv::data {
namespace {

constexpr int kCommits = 600;
constexpr int kRowsPerCommit = 20; // a row of 3,900 bytes fills a page
constexpr int kPages = kCommits * kRowsPerCommit;
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

using Clock = std::chrono::steady_clock;

void run(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
}

sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("open " + path);
    // As the agent's catalogs run: no sync, so the cipher is what is measured.
    run(db, "PRAGMA hexkey='" + kKey + "'; " + cipherPageSizePragma() + "; PRAGMA journal_mode = WAL; PRAGMA synchronous = 0");
    return db;
}

struct Figures {
    double write = 0, read = 0;
};

Figures measure(const std::string& path) {
    Figures figures;
    sqlite3* db = open(path);
    run(db, "CREATE TABLE t(n INTEGER PRIMARY KEY, payload BLOB)");
    const auto writeStart = Clock::now();
    for (int c = 0; c < kCommits; ++c)
        run(db, "BEGIN; WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < " +
                    std::to_string(kRowsPerCommit) + ") INSERT INTO t(payload) SELECT zeroblob(3900) FROM r; COMMIT");
    figures.write = std::chrono::duration<double>(Clock::now() - writeStart).count();
    sqlite3_close(db);
    db = open(path);
    const auto readStart = Clock::now();
    run(db, "SELECT sum(length(payload)) FROM t");
    figures.read = std::chrono::duration<double>(Clock::now() - readStart).count();
    sqlite3_close(db);
    return figures;
}

void PageCipherWork(benchmark::State& state) {
    test::XdgEnvironment env;
    if (!isCodecAvailable() || !ownPageCipherServes())
        throw std::runtime_error("the agent's page cipher does not serve");
    Figures library, own;
    int round = 0;
    for (auto _ : state) {
        // Alternating, so that neither gets the quieter half of the run.
        for (const PageCipherProvider provider : {PageCipherProvider::Library, PageCipherProvider::Own}) {
            usePageCipherProvider(provider);
            const Figures f = measure(env.root() + "/db" + std::to_string(round++));
            Figures& sum = provider == PageCipherProvider::Own ? own : library;
            sum.write += f.write;
            sum.read += f.read;
        }
    }
    usePageCipherProvider(PageCipherProvider::Own);
    const double perPage = 1e6 / (static_cast<double>(state.iterations()) * kPages);
    state.counters["library_write_us"] = library.write * perPage;
    state.counters["own_write_us"] = own.write * perPage;
    state.counters["library_read_us"] = library.read * perPage;
    state.counters["own_read_us"] = own.read * perPage;
    state.counters["own/library_write"] = own.write / library.write;
    state.counters["own/library_read"] = own.read / library.read;
}
BENCHMARK(PageCipherWork)->Iterations(5)->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::data
