// A replication-style maintenance walk over a plan's backed-up files on a
// keyed (encrypted) catalog, as the agent keeps it: pages of 100 files through
// getBackedUpFilesPage, and for each file its versions and each version's
// chunks. Reported per file ("per_file_us") and per walk ("walk_s") for
// 100,000 and 1,000,000 files; the 1,000,000 run also reports its per-file
// time over the 100,000 one ("per_file_vs_100k"; target 1.3 at most, and at
// most 2 s a 100,000-file walk). A walk over 100,000 files of a plain catalog
// follows as the yardstick of the encryption's share ("keyed/plain"). Each
// catalog is built once per process.

#include "BackedUpFilesFill.h"
#include "XdgEnvironment.h"

#include "datastore/BackupTables.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/VRSessionPool.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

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
};

Catalog& catalogOf(int files, bool keyed) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Catalog>> catalogs;
    std::unique_ptr<Catalog>& catalog = catalogs[{files, keyed}];
    if (!catalog) {
        catalog = std::make_unique<Catalog>(files, keyed);
    }
    return *catalog;
}

// Files seen by one walk.
std::size_t walk(Poco::Data::Session& session) {
    FileInfoStore files(&session);
    StoredFileVersionStore versions(&session);
    ChunkInfoStore chunks(&session);
    FileInfo cursor;
    std::size_t seen = 0;
    do {
        FileInfoStore::FileInfoList page;
        require(files.getBackedUpFilesPage(kPlan, kPageSize, cursor, page), "page");
        for (const FileInfo& file : page) {
            StoredFileVersionStore::VersionList fileVersions;
            require(versions.getFileVersions(file.fileInfoGUID, fileVersions), "versions");
            for (const StoredFileVersion& version : fileVersions) {
                ChunkInfoStore::ChunkList versionChunks;
                require(chunks.getChunks(version, versionChunks) && versionChunks.size() == 2, "chunks");
            }
        }
        seen += page.size();
    } while (cursor.isValid());
    return seen;
}

// Per-file seconds of the walks so far, by file count and keyed or not.
std::map<std::pair<int, bool>, double>& perFileSeconds() {
    static std::map<std::pair<int, bool>, double> figures;
    return figures;
}

void BM_ReplicationWalk(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const bool keyed = state.range(1) != 0;
    Catalog& catalog = catalogOf(files, keyed);
    Poco::Data::Session session = catalog.pool.get();
    walk(session); // the first walk reads the file from disk
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        require(walk(session) == static_cast<std::size_t>(files), "every file once");
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double walks = static_cast<double>(state.iterations());
    const double perFile = seconds / walks / files;
    perFileSeconds()[{files, keyed}] = perFile;
    state.counters["walk_s"] = seconds / walks;
    state.counters["per_file_us"] = perFile * 1e6;
    const auto smaller = perFileSeconds().find({100000, keyed});
    if (files != 100000 && smaller != perFileSeconds().end()) {
        state.counters["per_file_vs_100k"] = perFile / smaller->second;
    }
    const auto keyedFigure = perFileSeconds().find({files, true});
    if (!keyed && keyedFigure != perFileSeconds().end()) {
        state.counters["keyed/plain"] = keyedFigure->second / perFile;
    }
}
// Arguments: files, keyed (1) or plain (0).
BENCHMARK(BM_ReplicationWalk)
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

} // namespace
} // namespace zarv::data
