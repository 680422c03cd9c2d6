// The catalog backup of 10 MiB and 100 MiB catalogs (file records) against the storage-service
// double running as a process of its own (its copies of the chunks stay out
// of this process's memory). Each run is measured next to its baseline in the
// same run: copyBackupDatabase into a file plus one plain PutChunk of that
// copy. Counters: "baseline_ms", "ratio" (backup time over baseline time;
// target: at most 1.5) and "rss_growth_MiB", the peak resident growth during
// the backup, which stays small because both files are streamed.

#include "CatalogTestProcess.h"
#include "FileCatalogFixture.h"
#include "StorageDoubleProgram.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/VRIdentifierRegistry.h"
#include "network/ChunkCommands.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "tasks/backup/BackupDatabaseTask.h"
#include "utils/CryptoUtils.h"
#include "utils/Folders.h"

#include <Poco/File.h>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace Poco::Data::Keywords;

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// Finds the line that starts with the field name and its colon, such as "VmRSS:   51200 kB". The
// colon keeps a field from matching a longer name that begins the same way. std::stol skips the
// blanks and stops at the unit, so this line gives 51200. The result is -1 when no line matches or
// the file cannot be read.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Holds what every size of the benchmark shares: the process environment, the storage double and
// the pool in it. Members are destroyed in reverse order, so the storage program goes before the
// process environment it was started in.
struct BackupProcess {
    BackupProcess() {
        process.SetUp();
        registerNetworkSubsystem();
        pool = storage.start({"bench:secret"}).at(0);
    }

    // A catalog of about `mebibytes` MiB: one plan's file records, 20,000 per transaction.
    VRIdentifier catalogOf(std::size_t mebibytes) {
        const VRIdentifier identity = data::VRIdentifierRegistry::instance()->createUserDatabase(pool, newUserID(), "");
        require(identity.isValid(), "identity");
        Poco::Data::Session session = data::getBackupSession(identity);
        data::BackupPlan plan;
        plan.name = "Documents";
        plan.maxFileSize = 100;
        require(data::BackupPlanStore(&session).addBackupPlan(plan), "plan");
        const std::string path = data::backupDatabasePath(identity);
        // The file size is checked before each batch, so the catalog ends at or somewhat above the
        // target. For 10 the limit is 10 << 20 = 10,485,760 bytes. The batch number also keeps the
        // paths of different batches apart.
        for (std::size_t batch = 0; Poco::File(path).getSize() < mebibytes << 20; ++batch) {
            std::vector<data::FileInfo> files(20000);
            for (std::size_t i = 0; i < files.size(); ++i) {
                files[i].backupPlanGUID = plan.backupPlanGUID;
                // Each batch has 50 folders of its own: batch 2 with i = 75 gives folder 2 * 50 +
                // 25 = 125 and file75.odt. File names repeat from batch to batch, but full paths
                // do not.
                files[i].sourcePath = "/home/me/Documents/folder" + std::to_string(batch * 50 + i % 50) + "/file" +
                                      std::to_string(i) + ".odt";
                files[i].name = "file" + std::to_string(i) + ".odt";
                files[i].type = data::FileInfo::File;
                files[i].status = 1;
                files[i].numVersions = 1;
                files[i].latestFileVersionNum = 1;
                // Sizes run from 0 to 4096 * 99 = 405,504 bytes. They exist only in the records,
                // as no such files are written to disk.
                files[i].latestFileSize = static_cast<Poco::Int64>(4096 * (i % 100));
            }
            data::PocoTransactionHelper transaction(session);
            require(data::FileInfoStore(&session).createFileInfo(files), "files");
            transaction.commit();
        }
        return identity;
    }

    CatalogTestProcess process;
    StorageDoubleProgram storage;
    VaultRingID pool;
};

// The static is built on the first call and reused by later ones, so both catalog sizes talk to
// the same storage process and pool. If the constructor throws, the next call tries again.
BackupProcess& backupProcess() {
    static BackupProcess setUp;
    return setUp;
}

// Times the copy, the upload and the removal of the copy together. Any failed step throws, so a
// partial baseline never enters the ratio.
double baselineSeconds(const VRIdentifier& identity) {
    const auto start = Clock::now();
    const std::string copy = getPrivateTemporaryPath() + "baseline.db";
    unsigned version = 0;
    require(data::copyBackupDatabase(identity, copy, version), "copy");
    {
        // The inner block closes the stream before the copy is removed. The size is passed as a
        // 32-bit number, which 100 MiB (104,857,600 bytes) fits well. The random part of the chunk
        // name gives each upload a name of its own.
        std::ifstream plain(copy, std::ios::binary);
        network::backup::commands::PutChunk put(identity.vaultringID, DHTID(identity.toString()),
                                                static_cast<std::int32_t>(Poco::File(copy).getSize()), -1,
                                                identity.userID, randomHexString(20) + ".1", ChunkTypeBackupDatabase,
                                                {}, plain);
        require(put.sendRequest(), "plain put");
    }
    Poco::File(copy).remove();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds one catalog per size outside the loop, then runs baseline and backup in turn on it. Only
// the seconds given to SetIterationTime count as the benchmark's time, so the baseline and the
// preparation stay out of it.
void BM_CatalogBackup(benchmark::State& state) {
    BackupProcess& setUp = backupProcess();
    const VRIdentifier identity = setUp.catalogOf(static_cast<std::size_t>(state.range(0)));
    double baseline = 0, backup = 0;
    for (auto _ : state) {
        baseline += baselineSeconds(identity);
        data::markBackupDatabaseDirty(identity);
        // The temporary stream is flushed and closed at the end of this statement, so the reset is
        // done before VmRSS is read. Without it VmHWM could still hold a peak left by the baseline
        // or by filling the catalog.
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak resident size
        const long before = statusKiB("VmRSS");
        const auto start = Clock::now();
        {
            // The block ends the task's local reference before the clock is read, so releasing it
            // counts as backup time. A failure the task has kept is turned into a throw here
            // instead of being timed as a backup.
            auto task = boost::make_shared<backup::tasks::BackupDatabaseTask>(identity);
            task->run();
            require(!task->lastException(), "backup task");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        backup += seconds;
        state.SetIterationTime(seconds);
        // Assigned, not summed, so the counter shows the last iteration. A resident size of 51,200
        // KiB before and a peak of 56,320 KiB give 5 MiB.
        state.counters["rss_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    }
    // Both sums are in seconds: a baseline of 6 s over 3 iterations is 2000 ms. The ratio needs no
    // division by iterations, since both sums cover the same ones.
    state.counters["baseline_ms"] = baseline * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = backup / baseline;
}
// UseManualTime depends on the SetIterationTime call in the loop. The fixed 3 iterations keep the
// library from choosing a count of its own.
BENCHMARK(BM_CatalogBackup)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace zarv::test
