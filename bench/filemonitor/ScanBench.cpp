// The full scan of one plan over a deterministic tree of 70,000 files (0 to
// 4 KiB, one to four folders deep) on a keyed catalog: the first scan (empty
// catalog) and an unchanged rescan, each against a plain lstat walk of the
// same tree in the same run (warm cache for all three). Counters: files/s of
// each, "first/walk" and "rescan/walk" (scan speed over walk speed; project
// targets 0.05 and 0.2 at least) and the watches the tree needs.

#include "CatalogTestProcess.h"
#include "FileTreeBuilder.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "filemonitor/DirectoryChangeMonitor.h"
#include "filemonitor/RunFlag.h"
#include "filemonitor/ScanData.h"
#include "platform/DirectoryListing.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/SQLite/Connector.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zarv::vrfm {
namespace {

constexpr int kFiles = 70000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// File i lies 1 + i % 4 folders deep; 7 top folders of 10 children each.
std::string relativePath(int i) {
    std::string path = "tree/d" + std::to_string(i % 7);
    const int depth = 1 + i % 4;
    if (depth > 1)
        path += "/e" + std::to_string((i / 7) % 10);
    if (depth > 2)
        path += "/g" + std::to_string((i / 70) % 10);
    if (depth > 3)
        path += "/h" + std::to_string((i / 700) % 10);
    return path + "/file" + std::to_string(i) + ".dat";
}

// Entries below the folder, read the way a plain walk does (lstat each).
long walk(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(folder, entries);
    long files = 0;
    for (const auto& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        struct stat status {};
        ::lstat(path.c_str(), &status);
        if (S_ISDIR(status.st_mode))
            files += walk(path);
        else
            ++files;
    }
    return files;
}

// One process-wide setting: folders, SQLite as the agent sets it up, the tree.
struct Setting {
    Setting() : tree(env.root()) {
        sqlite3_config(SQLITE_CONFIG_URI, 1);
        Poco::Data::SQLite::Connector::enableSharedCache(true);
        data::registerPooledSqliteConnector();
        data::requireCodec();
        getMachineID(true);
        application.startNotifications(); // identities are announced when created
        for (int i = 0; i < kFiles; ++i)
            tree.file(relativePath(i), static_cast<std::uint64_t>(i % 4097), test::FileTreeBuilder::Content::Mixed,
                      static_cast<std::uint32_t>(i));
    }

    // A new identity with an empty keyed catalog and one plan over the tree.
    VRIdentifier newIdentity() {
        const VRIdentifier identity =
            data::VRIdentifierRegistry::instance()->createUserDatabase(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()), "");
        Poco::Data::Session session = data::getBackupSession(identity);
        data::BackupPlan plan;
        plan.name = "bench";
        plan.replicationCntDesired = 1;
        plan.maxFileSize = 100;
        data::FileSelectionRule rule;
        rule.rule = tree.path("tree");
        if (!data::BackupPlanStore(&session).addBackupPlan(plan) ||
            !data::FileSelectionRuleStore(&session).addFileSelectionRule(plan, rule))
            throw std::runtime_error("cannot make the plan");
        return identity;
    }

    test::XdgEnvironment env;
    test::FileTreeBuilder tree;
    test::CatalogTestApplication application;
};

void BM_FullScanAgainstLstatWalk(benchmark::State& state) {
    static Setting setting;
    setFileMonitorRunning(true);
    const std::string root = setting.tree.path("tree");
    if (walk(root) != kFiles) // also warms the cache
        throw std::runtime_error("unexpected tree");
    double walkSeconds = 0, firstSeconds = 0, rescanSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(walk(root));
        walkSeconds += secondsSince(start);

        // Only the scanned identity is registered while it is scanned.
        const VRIdentifier identity = setting.newIdentity();
        start = Clock::now();
        ScanData first;
        first.load();
        first.scanAll();
        firstSeconds += secondsSince(start);

        start = Clock::now();
        ScanData rescan;
        rescan.load();
        rescan.scanAll();
        rescanSeconds += secondsSince(start);
        data::VRIdentifierRegistry::instance()->removeVaultring(identity.vaultringID);
    }
    const double files = static_cast<double>(kFiles) * static_cast<double>(state.iterations());
    state.counters["walk_files_per_s"] = files / walkSeconds;
    state.counters["first_files_per_s"] = files / firstSeconds;
    state.counters["rescan_files_per_s"] = files / rescanSeconds;
    state.counters["first/walk"] = walkSeconds / firstSeconds;
    state.counters["rescan/walk"] = walkSeconds / rescanSeconds;

    DirectoryChangeMonitor monitor(2000);
    monitor.addDirectory(root, true);
    state.counters["watches"] = static_cast<double>(monitor.watchCount());
    monitor.terminate();
    setFileMonitorRunning(false);
}
BENCHMARK(BM_FullScanAgainstLstatWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
} // namespace zarv::vrfm
