// The catalog work per file of a backup job, against a keyed catalog that
// already holds 50,000 or 1,000,000 backed-up files of the job's plan (each
// with a stored version of two chunks; filled in bulk once per process and
// kept across the iterations). Each iteration backs up 2,000 new files of 64
// bytes through the agent's own job: the job's rows made over the plan's
// changed files (BackupJobStore::createJob, as a started job makes them), then
// FileProcessor::run with a chunk sink that accepts every chunk at once in
// this process, and the version pruning that follows each stored file, as the
// agent wires it. So the chunk work is small and no transfer is made; the rest
// is catalog work.
//
// Counters, per file of the job:
//   "job_us"      the job's wall time;
//   "loop_us"     the yardstick: the same files through the plain chunk loop
//                 (ChunkLoop.h: read, SHA-1, zlib, AES, SHA-1; one thread),
//                 measured in the same iteration;
//   "catalog_us"  job_us - loop_us: the catalog work, with what else the job
//                 does per file beside the chunk format (stat, staging the
//                 chunk in a temporary file, progress) counted in, so an upper
//                 bound (project target: 100 at most);
//   "sql_us"      time inside SQLite on every connection (the trace's own
//                 profile of each statement run): a lower bound, without the
//                 database framework's binding, sessions and locks;
//   "compiles"    statements SQLite compiled during the job, per file;
//   "pages"       pages the job's committer wrote to the catalog's log (the
//                 connection's SQLITE_DBSTATUS_CACHE_WRITE), per file (project
//                 target: 2.5 at most);
//   "committer_us" the committer thread's CPU time, per file.
// The 1,000,000 case also reports "catalog_vs_50k" and "sql_vs_50k", its
// figure over the scanned 50,000 case's of the same run (target 1.3 at most). The
// five statements that took longest inside SQLite go to standard error.
//
// The allocator keeps freed memory (mallopt): with glibc's defaults the heap
// grows and is trimmed again around every file's zlib and cipher buffers, and
// whether it does depends on what else the process holds, so the loop's cost
// per 64-byte file swung between 15 and 770 µs from one case to the next and
// the job's by as much; that is neither catalog work nor the chunk format's.

#include "BackedUpFilesFill.h"
#include "BackupCatalogSeeder.h"
#include "CatalogTestProcess.h"
#include "ChunkLoop.h"
#include "FileTreeBuilder.h"
#include "SmallFilesOfAPlan.h"
#include "SqliteCompileCounter.h"

#include "fileprocessor/FileProcessor.h"
#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "tasks/VersionPolicyMaintenanceTask.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobFiles = 2000;
constexpr std::size_t kFileBytes = 64;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The catalog tests' process set-up, with every connection counted from the
// first, and an allocator that keeps what is freed.
struct BenchProcess {
    BenchProcess() {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        process.SetUp(); // SQLite's configuration comes first
        counter = std::make_unique<NewConnectionsCompileCounter>();
    }

    CatalogTestProcess process;
    std::unique_ptr<NewConnectionsCompileCounter> counter;
};

// An identity whose plan holds `files` backed-up files, and new files for its jobs.
struct FilledCatalog {
    FilledCatalog(int files, FillIds fill)
        : plan(seed.addPlan(BackupCatalogSeeder::PlanSettings::named("bench"))),
          tree(CatalogTestProcess::folders->root() + "/tree-" + std::to_string(files)), key(seed.poolKey()) {
        key.resize(32);
        Poco::Data::Session session = seed.session();
        insertBackedUpFiles(session, plan, files, 1, fill);
    }

    std::vector<std::string> addNewFiles(bool ascendingIds) {
        return addSmallFiles(seed, tree, plan, "job" + std::to_string(++jobs), kJobFiles, kFileBytes, ascendingIds);
    }

    // The job's rows, then the job, as a started job runs them.
    void backUp() {
        Poco::Data::Session session = seed.session();
        data::BackupJob job;
        job.backupPlanGUID = plan;
        require(data::BackupJobStore(&session).createJob(plan, job), "createJob");
        session.close();
        FileProcessor processor(seed.identity, plan, nullptr);
        processor.setChunkSink([](const VaultRingID&, const DHTID&, std::int32_t, std::int32_t, const UserID&,
                                  const std::string&, const std::vector<std::string>&,
                                  std::istream&) { return true; });
        processor.run();
    }

    BackupCatalogSeeder seed;
    std::string plan;
    FileTreeBuilder tree;
    std::vector<unsigned char> key;
    int jobs = 0;
};

FilledCatalog& catalogOf(int files, FillIds fill) {
    static BenchProcess process;
    static std::map<std::pair<int, FillIds>, std::unique_ptr<FilledCatalog>> catalogs;
    std::unique_ptr<FilledCatalog>& catalog = catalogs[{files, fill}];
    if (!catalog)
        catalog = std::make_unique<FilledCatalog>(files, fill);
    return *catalog;
}

struct PerFile {
    double catalog = 0;
    double sql = 0;
};

// The figures of each scanned catalog.
std::map<int, PerFile>& figuresByCatalogSize() {
    static std::map<int, PerFile> figures;
    return figures;
}

// Where the time inside SQLite went: the five costliest statements, in µs a
// file, on standard error.
void printCostliest(int files, const std::map<std::string, double>& secondsByStatement, double perFile) {
    std::vector<std::pair<double, std::string>> costliest;
    for (const auto& [statement, seconds] : secondsByStatement)
        costliest.emplace_back(seconds * perFile, statement);
    std::sort(costliest.rbegin(), costliest.rend());
    costliest.resize(std::min<std::size_t>(costliest.size(), 5));
    std::fprintf(stderr, "Costliest statements at %d files (µs a file):\n", files);
    for (const auto& [microseconds, statement] : costliest)
        std::fprintf(stderr, "  %9.1f  %s\n", microseconds, statement.c_str());
}

void JobCatalogWork(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const bool ascendingIds = state.range(1) != 0;
    const FillIds fill = state.range(1) == 2 ? FillIds::AsScanned : FillIds::Random;
    FilledCatalog& catalog = catalogOf(files, fill);
    const backup::tasks::VersionPolicyMaintenanceNotification pruning;
    double job = 0, loop = 0, sql = 0, compiles = 0, pages = 0, committer = 0;
    std::map<std::string, double> sqlByStatement;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> paths = catalog.addNewFiles(ascendingIds);
        const int storedBefore = catalog.seed.count("StoredFileVersion");
        {
            const Poco::Crypto::OpenSSLInitializer openSsl; // held as the job holds it
            const auto loopStart = Clock::now();
            for (const std::string& path : paths)
                limitFile(path, kFileBytes, catalog.key.data());
            loop += secondsSince(loopStart);
        }
        NewConnectionsCompileCounter::tally().reset();
        state.ResumeTiming();

        const JobCatalogWriter::Tally writtenBefore = JobCatalogWriter::processTally();
        const auto jobStart = Clock::now();
        catalog.backUp();
        job += secondsSince(jobStart);
        const JobCatalogWriter::Tally written = JobCatalogWriter::processTally();
        pages += static_cast<double>(written.pagesWritten - writtenBefore.pagesWritten);
        committer += std::chrono::duration<double>(written.cpu - writtenBefore.cpu).count();

        state.PauseTiming();
        const StatementTally::Figures figures = NewConnectionsCompileCounter::tally().figures();
        sql += static_cast<double>(figures.nanoseconds) / 1e9;
        compiles += figures.compiled;
        for (const auto& [statement, nanoseconds] : figures.nanosecondsBySql)
            sqlByStatement[statement] += static_cast<double>(nanoseconds) / 1e9;
        require(catalog.seed.count("StoredFileVersion") == storedBefore + kJobFiles, "every file stored");
        state.ResumeTiming();
    }
    const double perFile = 1e6 / (static_cast<double>(state.iterations()) * kJobFiles);
    PerFile scannedFigures;
    PerFile& figures = fill == FillIds::AsScanned ? figuresByCatalogSize()[files] : scannedFigures;
    figures.catalog = (job - loop) * perFile;
    figures.sql = sql * perFile;
    state.counters["job_us"] = job * perFile;
    state.counters["loop_us"] = loop * perFile;
    state.counters["catalog_us"] = figures.catalog;
    state.counters["sql_us"] = figures.sql;
    state.counters["compiles"] = compiles * perFile / 1e6;
    state.counters["pages"] = pages * perFile / 1e6;
    state.counters["committer_us"] = committer * perFile;
    printCostliest(files, sqlByStatement, perFile);
    const auto smaller = figuresByCatalogSize().find(50000);
    if (files != 50000 && fill == FillIds::AsScanned && smaller != figuresByCatalogSize().end()) {
        state.counters["catalog_vs_50k"] = figures.catalog / smaller->second.catalog;
        state.counters["sql_vs_50k"] = figures.sql / smaller->second.sql;
    }
}
// Arguments: backed-up files already in the catalog; how the GUIDs were
// made: random for the catalog's rows and the job's new ones (0), as they
// had before; random for the catalog's, the job's new rows ascending, as a
// scan batch hands them out (1); every row's as the scan hands them out (2),
// as a real tree's catalog is filled.
BENCHMARK(JobCatalogWork)
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Args({50000, 2})
    ->Args({1000000, 2})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::test
