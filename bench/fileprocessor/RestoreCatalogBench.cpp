// The catalog reads of a restore on a keyed (encrypted) catalog, as the agent
// keeps it: the restore of 10,000 files (100 folders spread over the
// catalog) from catalogs of 50,000 and 1,000,000 files, each file with three
// stored versions of two chunks. A restore reads its folders' children, then
// with RestoreCatalogReader, a group of targets at a time, the version each
// target restores (and their sizes), then those versions with their chunk
// rows. Counters: "per_file_us" and, at 1,000,000 files, "per_file_vs_50k"
// (target: 1.3 at most). The reads one file at a time, as the restore made
// them before, follow as the yardstick ("per_file_before_us"). Each catalog is
// built once per process.

#include "BackedUpFilesFill.h"
#include "XdgEnvironment.h"

#include "datastore/BackupTables.h"
#include "datastore/FileInfoStore.h"
#include "datastore/VRSessionPool.h"
#include "fileprocessor/RestoreCatalogReader.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

using namespace Poco::Data::Keywords;

namespace zarv {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPlan = "7d1c5a3e-0b6f-4c1a-9a57-2f3e4d5c6b7a";
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";
constexpr int kFilesPerFolder = 100;
constexpr int kRestoredFolders = 100;
constexpr std::size_t kTargetsPerRead = 256; // as the restore groups them

struct CatalogSchema {
    static bool createTables(Poco::Data::Session& session) { return data::createBackupTables(session); }
};

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// `files` files of one plan, 100 to a folder ("folder<n>"), inserted folder
// by folder as a scan records them; statistics gathered once on the empty
// catalog, as the agent does.
struct Catalog {
    Catalog(int files) : pool(env.root() + "/catalog.db", kKey) {
        Poco::Data::Session session = pool.get();
        session << "ANALYZE", now;
        session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
                   "VALUES(?, 'Documents', 1, 100, 0)",
            bind(kPlan), now;
        test::insertBackedUpFiles(session, kPlan, files, 3);
        const int folders = files / kFilesPerFolder;
        for (int folder = 0; folder < folders; folder += folders / kRestoredFolders)
            restoredFolders.push_back("folder" + std::to_string(folder));
    }

    test::XdgEnvironment env;
    data::VRSessionPool<CatalogSchema> pool;
    std::vector<std::string> restoredFolders;
};

Catalog& catalogOf(int files) {
    static std::map<int, std::unique_ptr<Catalog>> catalogs;
    std::unique_ptr<Catalog>& catalog = catalogs[files];
    if (!catalog)
        catalog = std::make_unique<Catalog>(files);
    return *catalog;
}

// The restore's targets: the files of the folders, read a folder at a time.
std::vector<RestoreTarget> planOf(Poco::Data::Session& session, const std::vector<std::string>& folders) {
    std::vector<RestoreTarget> targets;
    data::FileInfoStore files(&session);
    const SharedText into = sharedText("/restored/");
    for (const std::string& folder : folders) {
        data::FileInfoStore::FileInfoList children;
        require(files.getChildFiles(folder, children), "children");
        for (const data::FileInfo& child : children)
            targets.emplace_back(child.fileInfoGUID, 0, false, child.type, into, into, "", child.name);
    }
    require(targets.size() == kRestoredFolders * kFilesPerFolder, "targets");
    return targets;
}

// A restore's reads, a group at a time: each target's version (and the
// sizes), then the versions' rows and chunk rows to restore them. Files read.
std::size_t readGrouped(Poco::Data::Session& session, const std::vector<std::string>& folders) {
    const std::vector<RestoreTarget> targets = planOf(session, folders);
    std::vector<std::uint64_t> versionIDs;
    for (std::size_t first = 0; first < targets.size(); first += kTargetsPerRead) {
        std::vector<const RestoreTarget*> group;
        for (std::size_t i = first; i < std::min(targets.size(), first + kTargetsPerRead); ++i)
            group.push_back(&targets[i]);
        for (const data::StoredVersionSize& version : RestoreCatalogReader(session).chooseVersions(group)) {
            require(version.id != 0 && version.versionNumber == 3, "version");
            versionIDs.push_back(version.id);
        }
    }
    for (std::size_t first = 0; first < versionIDs.size(); first += kTargetsPerRead) {
        const std::vector<std::uint64_t> group(
            versionIDs.begin() + static_cast<std::ptrdiff_t>(first),
            versionIDs.begin() + static_cast<std::ptrdiff_t>(std::min(versionIDs.size(), first + kTargetsPerRead)));
        for (const RestoreRows& rows : RestoreCatalogReader(session).read(group))
            require(rows.versionFound && rows.chunksFound && rows.chunks.size() == 2, "rows");
    }
    return targets.size();
}

// The same reads one file at a time, as the restore made them before: the
// file row and its versions for the sizes, then again with the chunk rows.
std::size_t readPerFile(Poco::Data::Session& session, const std::vector<std::string>& folders) {
    const std::vector<RestoreTarget> targets = planOf(session, folders);
    data::FileInfoStore files(&session);
    data::StoredFileVersionStore versions(&session);
    data::ChunkInfoStore chunks(&session);
    for (const bool withChunks : {false, true})
        for (const RestoreTarget& target : targets) {
            data::FileInfo entry;
            data::StoredFileVersionStore::VersionList fileVersions;
            data::StoredFileVersion version;
            require(files.getFileInfo(target.fileInfoGUID(), entry) &&
                        versions.getFileVersions(target.fileInfoGUID(), fileVersions) &&
                        chooseRestorableVersion(fileVersions, 0, version),
                    "rows");
            data::ChunkInfoStore::ChunkList versionChunks;
            require(!withChunks || (chunks.getChunks(version, versionChunks) && versionChunks.size() == 2), "chunks");
        }
    return targets.size();
}

std::map<int, double>& perFileSeconds() {
    static std::map<int, double> figures;
    return figures;
}

template <std::size_t (*Read)(Poco::Data::Session&, const std::vector<std::string>&)>
double secondsPerFile(benchmark::State& state, Catalog& catalog) {
    Poco::Data::Session session = catalog.pool.get();
    Read(session, catalog.restoredFolders); // the first pass reads the file from disk
    double seconds = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        files += Read(session, catalog.restoredFolders);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds / static_cast<double>(files);
}

void BM_RestoreCatalogReads(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const double perFile = secondsPerFile<readGrouped>(state, catalogOf(files));
    perFileSeconds()[files] = perFile;
    state.counters["per_file_us"] = perFile * 1e6;
    const auto smaller = perFileSeconds().find(50000);
    if (files != 50000 && smaller != perFileSeconds().end())
        state.counters["per_file_vs_50k"] = perFile / smaller->second;
}
BENCHMARK(BM_RestoreCatalogReads)->Arg(50000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RestoreCatalogReadsPerFileBefore(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    state.counters["per_file_before_us"] = secondsPerFile<readPerFile>(state, catalogOf(files)) * 1e6;
}
BENCHMARK(BM_RestoreCatalogReadsPerFileBefore)
    ->Arg(50000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
} // namespace zarv
