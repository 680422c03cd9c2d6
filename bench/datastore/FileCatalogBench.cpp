// The file catalog's hot paths on a keyed (encrypted) and on a plain backup
// database in one run (reported as KeyedPlainPair.h says).

#include "KeyedPlainPair.h"

#include "datastore/BackupTables.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/LocalFileQueryStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/VRSessionPool.h"
#include "sqliteutils/PocoTransactionHelper.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

// Times catalog work on a keyed and a plain database that hold the same files: creating rows,
// looking them up by GUID and path, querying pages and adding chunks. The read benchmarks share
// one pair of databases, filled at the first call of fileCatalog(), so they must leave its rows as
// they are; the create and add benchmarks write to pairs of their own. Every benchmark sums the
// seconds of each side over its iterations and hands both sums to report(). Store calls and row
// counts go through require(), so a failed or short result throws instead of becoming a figure.
constexpr int kCatalogFiles = 100000;
constexpr int kCreatedFiles = 10000;
constexpr int kLookups = 20000;
// A multiple of five, so the fill ends on a whole version and kCatalogChunks / 5 is the last
// version id it uses.
constexpr std::int64_t kCatalogChunks = 1000000;
constexpr int kAddedChunks = 5000;
const std::string kPlan = "7d1c5a3e-0b6f-4c1a-9a57-2f3e4d5c6b7a";

struct CatalogSchema {
    static bool createTables(Poco::Data::Session& session) { return createBackupTables(session); }
};
using CatalogPair = KeyedPlainPair<CatalogSchema>;
// Path of file i, the same on every call, so a lookup can rebuild it from the number alone. File
// 1234 is in folder234 as file001234.dat; 100,000 files make 200 to a folder.
std::string pathOf(int i) {
    char path[64];
    std::snprintf(path, sizeof path, "C:\\Users\\me\\Documents\\folder%03d\\file%06d.dat", i % 500, i);
    return path;
}

// `first` shifts only the numbers in the paths; type and size follow the position in the batch.
std::vector<FileInfo> files(int count, int first = 0) {
    std::vector<FileInfo> result(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        FileInfo& info = result[static_cast<std::size_t>(i)];
        info.backupPlanGUID = kPlan;
        info.sourcePath = pathOf(first + i);
        // The name is what follows the last backslash, such as file001234.dat; the name filter
        // benchmark counts on this form.
        info.name = info.sourcePath.substr(info.sourcePath.rfind('\\') + 1);
        info.type = FileInfo::File;
        info.status = 1;
        // Stays within 1 to 3, the type ids that addPlanAndTypes inserts.
        info.fileTypeID = 1 + i % 3;
        info.numVersions = 1;
        info.latestFileVersionNum = 1;
        // Sizes run from 0 to 405504 bytes, so every hundredth file is empty.
        info.latestFileSize = 4096 * (i % 100);
    }
    return result;
}

// Inserts the plan and the types that the records of files() name, so it runs before
// createFileInfo on a new database.
void addPlanAndTypes(Poco::Data::Session& session) {
    session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
               "VALUES(?, 'Documents', 1, 100, 0)",
        bind(kPlan), now;
    // OR IGNORE leaves a type row that already exists as it is instead of failing on its id.
    session << "INSERT OR IGNORE INTO FileType(ID, name, replicationDelta) VALUES(1, 'Document', 0), (2, 'Text', 0), "
               "(3, 'Image', 0)",
        now;
}

// 100,000 files with a version each, made once for the read benchmarks. The
// statistics are gathered as the agent's pool does when it opens the database
// (without them SQLite pages plan files through the plan index and a sort).
CatalogPair& fileCatalog() {
    // The first benchmark to call this pays for the fill, before its timed loop. The pair then
    // lives until the process ends.
    static std::unique_ptr<CatalogPair> catalog = [] {
        auto pair = std::make_unique<CatalogPair>();
        pair->forEach([](Poco::Data::Session& session) {
            addPlanAndTypes(session);
            // Made anew for each database, so whatever the store writes into the records of one
            // side can't reach the other.
            std::vector<FileInfo> all = files(kCatalogFiles);
            require(FileInfoStore(&session).createFileInfo(all), "catalog files");
            // Has to follow the fill, as ANALYZE samples the rows present when it runs.
            session << "ANALYZE", now;
        });
        return pair;
    }();
    return *catalog;
}

void BM_CreateFileInfo10kRows(benchmark::State& state) {
    double keyed = 0;
    double plain = 0;
    for (auto _ : state) {
        // A new pair for each iteration keeps the inserts going into an empty catalog. Opening it
        // and adding the plan stay outside time().
        CatalogPair pair;
        pair.forEach(addPlanAndTypes);
        pair.time(
            [](Poco::Data::Session& session) {
                std::vector<FileInfo> batch = files(kCreatedFiles);
                require(FileInfoStore(&session).createFileInfo(batch), "createFileInfo");
            },
            keyed, plain);
    }
    // Gives the time per file: 1.5 s summed over 3 iterations is 1.5 / 30000, or 50 microseconds.
    report(state, keyed, plain, kCreatedFiles);
}
// The framework's own time column also covers the setup and both databases; the counters set by
// report() are the figures to compare.
BENCHMARK(BM_CreateFileInfo10kRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// GUIDs of the catalog, shuffled the same way on both databases.
std::vector<std::string> catalogGuids(Poco::Data::Session& session) {
    std::vector<std::string> guids;
    // GUIDs may differ between the databases, but the order by path puts the same file at the same
    // index in both.
    session << "SELECT fileInfoGUID FROM FileInfo ORDER BY sourcePath", into(guids), now;
    return guids;
}

// Seconds for kLookups reads of random GUIDs through the statement cache.
double lookUpGuids(Poco::Data::Session& session, const std::vector<std::string>& guids, unsigned seed) {
    // The same seed gives the same sequence of indexes, so both sides look up the same files.
    std::minstd_rand random(seed);
    FileInfoStore store(&session);
    const auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        FileInfo info;
        // `guids` must not be empty, since the modulo would divide by zero.
        require(store.getFileInfo(guids[random() % guids.size()], info), "getFileInfo by GUID");
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(info);
    }
    return secondsSince(start);
}

void BM_GetFileInfoByGuidCached(benchmark::State& state) {
    CatalogPair& catalog = fileCatalog();
    // Both sessions are held for the whole run instead of being taken from the pool in each
    // iteration, so statements cached on them can be used again.
    Poco::Data::Session plainSession = catalog.plain.get();
    Poco::Data::Session keyedSession = catalog.keyed.get();
    const std::vector<std::string> plainGuids = catalogGuids(plainSession);
    const std::vector<std::string> keyedGuids = catalogGuids(keyedSession);
    double keyed = 0;
    double plain = 0;
    unsigned seed = 1;
    for (auto _ : state) {
        plain += lookUpGuids(plainSession, plainGuids, seed);
        keyed += lookUpGuids(keyedSession, keyedGuids, seed);
        // The next iteration reads another series of files.
        ++seed;
    }
    report(state, keyed, plain, kLookups);
}
BENCHMARK(BM_GetFileInfoByGuidCached)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetFileInfoByPath(benchmark::State& state) {
    CatalogPair& catalog = fileCatalog();
    double keyed = 0;
    double plain = 0;
    unsigned seed = 1;
    for (auto _ : state) {
        catalog.time(
            [seed](Poco::Data::Session& session) {
                // Seeded inside the work, which runs once per database, so the keyed side repeats
                // the plain side's series.
                std::minstd_rand random(seed);
                FileInfoStore store(&session);
                for (int i = 0; i < kLookups; ++i) {
                    FileInfo info;
                    // The index stays below kCatalogFiles, so every path asked for exists and a
                    // miss is an error.
                    require(store.getFileInfo(pathOf(static_cast<int>(random() % kCatalogFiles)), kPlan, info),
                            "getFileInfo by path");
                    benchmark::DoNotOptimize(info);
                }
            },
            keyed, plain);
        ++seed;
    }
    report(state, keyed, plain, kLookups);
}
BENCHMARK(BM_GetFileInfoByPath)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueryFilesDefaultPage(benchmark::State& state) {
    CatalogPair& catalog = fileCatalog();
    double keyed = 0;
    double plain = 0;
    for (auto _ : state) {
        catalog.time(
            [](Poco::Data::Session& session) {
                LocalFilePage page;
                require(LocalFileQueryStore(&session).queryFiles({}, "", page), "queryFiles");
                // The page holds 50 files while the total counts all 100,000, so the timed query
                // includes the count.
                require(page.files.size() == 50 && page.totalFileCount == kCatalogFiles, "default page");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_QueryFilesDefaultPage)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_QueryFilesNameContains(benchmark::State& state) {
    CatalogPair& catalog = fileCatalog();
    double keyed = 0;
    double plain = 0;
    for (auto _ : state) {
        catalog.time(
            [](Poco::Data::Session& session) {
                LocalFilePage page;
                // The leading "e" ties the digits to the start of the number. "0999" alone would
                // also match file000999.dat.
                require(LocalFileQueryStore(&session).queryFiles({{"nameContains", "e0999"}}, "", page),
                        "queryFiles nameContains");
                require(page.totalFileCount == 100, "name filter count"); // file099900 .. file099999
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_QueryFilesNameContains)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BackedUpFilesPageWalk(benchmark::State& state) {
    CatalogPair& catalog = fileCatalog();
    const std::int32_t pageSize = static_cast<std::int32_t>(state.range(0));
    double keyed = 0;
    double plain = 0;
    for (auto _ : state) {
        catalog.time(
            [pageSize](Poco::Data::Session& session) {
                FileInfoStore store(&session);
                // The walk starts from an empty cursor, which the store moves on with each page,
                // and ends when the store leaves it invalid.
                FileInfo cursor;
                std::size_t seen = 0;
                do {
                    std::list<FileInfo> page;
                    require(store.getBackedUpFilesPage(kPlan, pageSize, cursor, page), "page");
                    seen += page.size();
                } while (cursor.isValid());
                // A page left out or read twice would change this sum.
                require(seen == kCatalogFiles, "every file once");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_BackedUpFilesPageWalk)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000,000 chunk rows (200,000 versions of 5 chunks), made with one statement.
void fillChunks(Poco::Data::Session& session) {
    PocoTransactionHelper guard(session);
    // Row i = 7 becomes chunk 3 of version 2 at offset 2097152. The ids and digests are i in hex,
    // padded with zeros, so no two rows share one.
    session << "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
               "INSERT INTO ChunkInfo(dataGUID, storedFileVersionID, ordinal, size, offsetInFile, plainTextDigest) "
               "SELECT printf('%040x', i), i / 5 + 1, i % 5 + 1, 1048576, (i % 5) * 1048576, "
               "printf('%064x', i) FROM n",
        bind(kCatalogChunks), now;
    guard.commit();
    session << "ANALYZE", now;
}

void BM_AddChunkOnAMillionRows(benchmark::State& state) {
    // Separate from fileCatalog(), because the added rows stay: the table grows by 5,000 chunks in
    // each iteration.
    static std::unique_ptr<CatalogPair> catalog = [] {
        auto pair = std::make_unique<CatalogPair>();
        pair->forEach(fillChunks);
        return pair;
    }();
    double keyed = 0;
    double plain = 0;
    // The first version id after the filled ones, 200001. Each iteration moves on by 1,000
    // versions, so its chunks never fall on a version already used.
    std::uint64_t nextVersion = static_cast<std::uint64_t>(kCatalogChunks / 5) + 1;
    for (auto _ : state) {
        const std::uint64_t firstVersion = nextVersion;
        nextVersion += kAddedChunks / 5;
        catalog->time(
            [firstVersion](Poco::Data::Session& session) {
                ChunkInfoStore store(&session);
                StoredFileVersion version;
                version.fileInfoGUID = "bench";
                for (int i = 0; i < kAddedChunks; ++i) {
                    // Five chunks to a version, as in the fill.
                    version.id = firstVersion + static_cast<std::uint64_t>(i / 5);
                    ChunkInfo chunk;
                    // Forty copies of one hex digit, so only 16 different ids occur and they
                    // repeat across versions.
                    chunk.dataGUID = DHTID(std::string(40, "0123456789abcdef"[i % 16]));
                    chunk.size = 1048576;
                    chunk.offsetInFile = static_cast<std::uint64_t>(i % 5) * 1048576;
                    chunk.setPlainTextDigest("digest");
                    require(store.addChunk(version, chunk), "addChunk");
                }
            },
            keyed, plain);
    }
    report(state, keyed, plain, kAddedChunks);
}
BENCHMARK(BM_AddChunkOnAMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace zarv::data
