// The two maintenance walks over a plan's backed-up files on a keyed
// (encrypted) catalog, through the tasks' own walk (pages of 100 files, each
// read with its versions and their chunks in one read snapshot), with the
// requests to the storage service left out and no pause between pages:
// - the replication walk of a plan whose desired count changed: every
//   version's count differs, so each is read with its chunks and its new
//   count is written, a page's counts in one transaction (the count
//   alternates between two values from walk to walk);
// - the destination walk: every version of every file with its chunks.
// Reported per file ("per_file_us") and per walk ("walk_s" elapsed,
// "walk_cpu_s" on the walking thread) for 100,000 and 1,000,000 files; the
// 1,000,000 runs also report their per-file time over the 100,000 one
// ("per_file_vs_100k", and "cpu_per_file_vs_100k" on the CPU, which a busy
// machine disturbs less; target 1.3 at most, and at most 2 s a 100,000-file
// walk). Walks over 100,000 files of a plain catalog follow as
// the yardstick of the encryption's share ("keyed/plain"). Each catalog is
// built once per process.

#include "BackedUpFilesFill.h"
#include "XdgEnvironment.h"

#include "datastore/BackupTables.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/VRSessionPool.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "tasks/MaintenanceTaskSupport.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPlan = "7d1c5a3e-0b6f-4c1a-9a57-2f3e4d5c6b7a";
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";
constexpr std::int32_t kPageSize = 100;

struct CatalogSchema {
    static bool createTables(Poco::Data::Session& session) { return createBackupTables(session); }
};

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// `files` backed-up files of one plan, 100 to a folder, each with one stored
// version of two chunks. Statistics are gathered once on the new, empty
// catalog, as the agent does, and not again after the fill.
struct Catalog {
    Catalog(int files, bool keyed) : pool(env.root() + "/catalog.db", keyed ? kKey : "") {
        Poco::Data::Session session = pool.get();
        session << "ANALYZE", now;
        session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
                   "VALUES(?, 'Documents', 1, 100, 0)",
            bind(kPlan), now;
        test::insertBackedUpFiles(session, kPlan, files);
    }

    test::XdgEnvironment env;
    VRSessionPool<CatalogSchema> pool;
    // The replication count the last walk wrote.
    std::int32_t lastCount = 1;
};

Catalog& catalogOf(int files, bool keyed) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Catalog>> catalogs;
    std::unique_ptr<Catalog>& catalog = catalogs[{files, keyed}];
    if (!catalog) {
        catalog = std::make_unique<Catalog>(files, keyed);
    }
    return *catalog;
}

// The walking task: only its state is looked at.
class WalkTask : public Task {
public:
    WalkTask() : Task("walk", Task::Replication) {}
    void execute() override {}
};

enum class Walk { Replication, Destination };

// One walk; the files it visited. `count` is the replication walk's count,
// recorded as the replication task does: a page's versions in one transaction
// after the page's requests.
std::size_t walk(Poco::Data::Session& session, Walk which, std::int32_t count) {
    WalkTask task;
    StoredFileVersionStore versionStore(&session);
    std::vector<StoredFileVersion> replicated;
    std::size_t seen = 0;
    const bool complete = zarv::backup::tasks::walkBackedUpFiles(
        task, session, kPlan, "page",
        [&](const FileInfo& file, StoredFileVersionStore::VersionList& versions) {
            const bool read = which == Walk::Replication
                                  ? versionStore.getVersionsWithReplicationCountOtherThan(file.fileInfoGUID, count,
                                                                                          versions)
                                  : versionStore.getFileVersions(file.fileInfoGUID, versions);
            require(read, "versions");
        },
        [&](const FileInfo&, const zarv::backup::tasks::WalkedVersions& versions) {
            require(versions.size() == 1, "one version");
            ++seen;
            return zarv::backup::tasks::forEachChunkOfVersions(
                task, versions, [](const StoredFileVersion&, const ChunkInfo& chunk) { require(chunk.size == 50, "chunk"); },
                [&](const StoredFileVersion& version) {
                    if (which == Walk::Replication)
                        replicated.push_back(version);
                });
        },
        [&] {
            if (replicated.empty())
                return;
            PocoTransactionHelper transaction(session);
            for (const StoredFileVersion& version : replicated)
                require(versionStore.setReplicationCount(version, count), "count");
            transaction.commit();
            replicated.clear();
        });
    require(complete, "walk");
    return seen;
}

// Per-file seconds of the walks so far (elapsed and on the walking thread's
// CPU), by walk, file count and keyed or not.
struct PerFile {
    double elapsed = 0;
    double cpu = 0;
};
std::map<std::tuple<int, int, bool>, PerFile>& perFileSeconds() {
    static std::map<std::tuple<int, int, bool>, PerFile> figures;
    return figures;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_MaintenanceWalk(benchmark::State& state) {
    const Walk which = static_cast<Walk>(state.range(0));
    const int files = static_cast<int>(state.range(1));
    const bool keyed = state.range(2) != 0;
    zarv::backup::tasks::MaintenancePauses noPauses;
    noPauses.afterFilePage = 0;
    zarv::backup::tasks::setMaintenancePauses(noPauses);
    Catalog& catalog = catalogOf(files, keyed);
    Poco::Data::Session session = catalog.pool.get();
    std::int32_t count = catalog.lastCount;
    const auto nextCount = [&] { return count = count == 1 ? 2 : 1; };
    walk(session, which, nextCount()); // the first walk reads the file from disk
    double seconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const std::int32_t walkCount = nextCount();
        const auto start = Clock::now();
        const double cpuStart = threadCpuSeconds();
        require(walk(session, which, walkCount) == static_cast<std::size_t>(files), "every file once");
        cpuSeconds += threadCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    catalog.lastCount = count;
    const double walks = static_cast<double>(state.iterations());
    const PerFile perFile{seconds / walks / files, cpuSeconds / walks / files};
    const int kind = static_cast<int>(which);
    perFileSeconds()[{kind, files, keyed}] = perFile;
    state.counters["walk_s"] = seconds / walks;
    state.counters["walk_cpu_s"] = cpuSeconds / walks;
    state.counters["per_file_us"] = perFile.elapsed * 1e6;
    const auto smaller = perFileSeconds().find({kind, 100000, keyed});
    if (files != 100000 && smaller != perFileSeconds().end()) {
        state.counters["per_file_vs_100k"] = perFile.elapsed / smaller->second.elapsed;
        state.counters["cpu_per_file_vs_100k"] = perFile.cpu / smaller->second.cpu;
    }
    const auto keyedFigure = perFileSeconds().find({kind, files, true});
    if (!keyed && keyedFigure != perFileSeconds().end()) {
        state.counters["keyed/plain"] = keyedFigure->second.elapsed / perFile.elapsed;
    }
}
// Arguments: walk (0 replication, 1 destination), files, keyed (1) or plain (0).
// The short walks run more often: a busy machine disturbs them more.
BENCHMARK(BM_MaintenanceWalk)
    ->ArgNames({"walk", "files", "keyed"})
    ->Args({0, 100000, 1})
    ->Args({1, 100000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(5);
BENCHMARK(BM_MaintenanceWalk)
    ->ArgNames({"walk", "files", "keyed"})
    ->Args({0, 1000000, 1})
    ->Args({1, 1000000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);
BENCHMARK(BM_MaintenanceWalk)
    ->ArgNames({"walk", "files", "keyed"})
    ->Args({0, 100000, 0})
    ->Args({1, 100000, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(5);

} // namespace
} // namespace zarv::data
