// The catalog backup of 10 MiB and 100 MiB catalogs against the storage-service
// double running as a process of its own (its copies of the chunks stay out
// of this process's memory). Each run is measured next to its baseline in the
// same run: copyBackupDatabase into a file plus one plain PutChunk of that
// copy. Counters: "baseline_ms", "ratio" (backup time over baseline time;
// target: at most 1.5) and "rss_growth_MiB", the peak resident growth during
// the backup, which stays small because both files are streamed.

#include "CatalogTestProcess.h"
#include "FileCatalogFixture.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/VRIdentifierRegistry.h"
#include "network/ChunkCommands.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "tasks/backup/BackupDatabaseTask.h"
#include "utils/CryptoUtils.h"
#include "utils/Folders.h"

#include <Poco/File.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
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

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// <build>/tests/support/storage/zvrstorage_double, for a benchmark below <build>/bench/.
std::string doubleExecutable() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind("/bench/")) + "/tests/support/storage/zvrstorage_double";
}

struct BackupProcess {
    BackupProcess() {
        process.SetUp();
        registerNetworkSubsystem();
        Poco::Pipe output;
        double_ = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(doubleExecutable(), {"--pool", "bench:secret"}, nullptr, &output, nullptr));
        Poco::PipeInputStream lines(output);
        std::string word, value;
        while (lines >> word >> value && word != "pool")
            std::getline(lines, word);
        require(word == "pool", "storage double");
        pool = VaultRingID(value);
    }

    ~BackupProcess() {
        Poco::Process::requestTermination(double_->id());
        double_->wait();
    }

    // A catalog of about `mebibytes` MiB: event rows of path-like, partly random text.
    VRIdentifier catalogOf(std::size_t mebibytes) {
        const VRIdentifier identity = data::VRIdentifierRegistry::instance()->createUserDatabase(pool, newUserID(), "");
        require(identity.isValid(), "identity");
        Poco::Data::Session session = data::getBackupSession(identity);
        const std::string path = data::backupDatabasePath(identity);
        for (int batch = 0; Poco::File(path).getSize() < mebibytes << 20; ++batch) {
            data::PocoTransactionHelper transaction(session);
            for (int n = 0; n < 5000; ++n) {
                const std::string entry = "backed up /home/user/Documents/project-" + std::to_string(batch) +
                                          "/report-" + std::to_string(n) + "-" + randomHexString(24) + ".odt";
                session << "INSERT INTO EventLog(type, date, entry) VALUES(1, ?, ?)", bind(batch * 5000 + n),
                    bind(entry), now;
            }
            transaction.commit();
        }
        return identity;
    }

    CatalogTestProcess process;
    std::unique_ptr<Poco::ProcessHandle> double_;
    VaultRingID pool;
};

BackupProcess& backupProcess() {
    static BackupProcess setUp;
    return setUp;
}

double baselineSeconds(const VRIdentifier& identity) {
    const auto start = Clock::now();
    const std::string copy = getPrivateTemporaryPath() + "baseline.db";
    unsigned version = 0;
    require(data::copyBackupDatabase(identity, copy, version), "copy");
    {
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

void BM_CatalogBackup(benchmark::State& state) {
    BackupProcess& setUp = backupProcess();
    const VRIdentifier identity = setUp.catalogOf(static_cast<std::size_t>(state.range(0)));
    double baseline = 0, backup = 0;
    for (auto _ : state) {
        baseline += baselineSeconds(identity);
        data::markBackupDatabaseDirty(identity);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak resident size
        const long before = statusKiB("VmRSS");
        const auto start = Clock::now();
        {
            auto task = boost::make_shared<backup::tasks::BackupDatabaseTask>(identity);
            task->run();
            require(!task->lastException(), "backup task");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        backup += seconds;
        state.SetIterationTime(seconds);
        state.counters["rss_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    }
    state.counters["baseline_ms"] = baseline * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = backup / baseline;
}
BENCHMARK(BM_CatalogBackup)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace zarv::test
