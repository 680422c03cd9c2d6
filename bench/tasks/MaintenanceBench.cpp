// The maintenance work that runs on every catalog, each against a baseline
// measured in the same run: one dispatcher check for 1, 10 and 50 identities
// against the same run-record reads alone (target: within 2x), and a
// whole-pool pruning pass over 100,000 files with nothing to prune against a
// bare loop of getAllFiles and each file's prunable-version read (target:
// within 2.5x). Counters: "ratio" is the measured time over the baseline's.

#include "CatalogTestProcess.h"
#include "FakeSchedulingClock.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/TaskScheduleItemStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "tasks/Task.h"
#include "tasks/TaskSchedulerBackup.h"
#include "tasks/TaskSchedulerQueue.h"
#include "tasks/VersionPolicyMaintenanceTask.h"

#include <Poco/Data/Session.h>
#include <Poco/ThreadPool.h>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <list>
#include <stdexcept>
#include <vector>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPrunedFiles = 100000;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

class IdleTask : public Task {
public:
    IdleTask() : Task("BenchTemplate-x", ReplicationCountUpdate) {}
    void execute() override {}
};

class IdleCreator : public backup::tasks::TaskSchedulerBackupTaskCreator {
public:
    using TaskSchedulerBackupTaskCreator::TaskSchedulerBackupTaskCreator;
    boost::shared_ptr<Task> createTask(const VRIdentifier&) override { return boost::make_shared<IdleTask>(); }
};

// Catalogs, identities and the scheduler set up once for the whole run.
struct BenchProcess {
    BenchProcess() {
        process.SetUp();
        // Every catalog's session pool takes a janitor thread from POCO's
        // default pool (16 threads): 50 catalogs need more.
        Poco::ThreadPool::defaultPool().addCapacity(64);
        clock->setNow(Poco::DateTime(2026, 6, 10, 12, 0).timestamp());
        // Registered with a first-run delay that keeps it from being due: a
        // check then builds the task and reads the run record, nothing more.
        backup::tasks::TaskSchedulerQueue::instance().addTemplateTaskScheduleItem(
            boost::make_shared<TaskSchedulerTemplateQueueItem>("benchtask", "BenchTemplate", 60, 100000, 0, 0, false,
                                                               0, 0),
            boost::make_shared<IdleCreator>("BenchTemplate"));
    }

    void ensureIdentities(std::size_t count) {
        while (identities.size() < count) {
            const VRIdentifier identity =
                data::VRIdentifierRegistry::instance()->createUserDatabase(newVaultRingID(), newUserID(), "");
            require(identity.isValid(), "identity");
            identities.push_back(identity);
        }
    }

    VRIdentifier prunedCatalog() {
        if (pruned.isValid())
            return pruned;
        pruned = data::VRIdentifierRegistry::instance()->createUserDatabase(newVaultRingID(), newUserID(), "");
        Poco::Data::Session session = data::getBackupSession(pruned);
        data::BackupPlan plan;
        plan.name = "bench";
        plan.replicationCntDesired = 1;
        plan.maxFileSize = 100;
        plan.versionPolicyType = 2;
        plan.versionPolicyParams = "3";
        require(data::BackupPlanStore(&session).addBackupPlan(plan), "plan");
        data::PocoTransactionHelper transaction(session);
        data::FileInfoStore files(&session);
        for (int i = 0; i < kPrunedFiles; ++i) {
            data::FileInfo file;
            file.fileInfoGUID = createRandomUuidString();
            file.backupPlanGUID = plan.backupPlanGUID;
            file.sourcePath = "/home/u/documents/file" + std::to_string(i) + ".dat";
            file.name = "file" + std::to_string(i) + ".dat";
            file.type = data::FileInfo::File;
            file.status = 1;
            file.fileTypeID = 1;
            require(files.setFileInfo(file), "file");
        }
        transaction.commit();
        return pruned;
    }

    CatalogTestProcess process;
    InstalledFakeClock clock;
    std::vector<VRIdentifier> identities;
    VRIdentifier pruned;
};

BenchProcess& bench() {
    static BenchProcess instance;
    return instance;
}

// The run-record reads of one check, without the dispatcher.
void readRunRecords(const std::vector<VRIdentifier>& identities, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const VRIdentifier& identity = identities[i];
        Poco::Data::Session session = data::getBackupSession(identity);
        data::TaskScheduleItem item;
        item.name = "BenchTemplate-" + identity.vaultringID.toString() + "-" + identity.userID.toString();
        data::TaskScheduleItemStore(&session).getRecord(item);
    }
}

void DispatcherCheck(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    bench().ensureIdentities(count);
    const auto& identities = bench().identities;
    Poco::AutoPtr<backup::tasks::TaskSchedulerBackupTimerTask> dispatcher(
        new backup::tasks::TaskSchedulerBackupTimerTask);
    double checkSeconds = 0;
    double readSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        dispatcher->run();
        checkSeconds += secondsSince(start);
        start = Clock::now();
        readRunRecords(identities, identities.size());
        readSeconds += secondsSince(start);
    }
    state.counters["check_ms"] = 1000 * checkSeconds / state.iterations();
    state.counters["reads_ms"] = 1000 * readSeconds / state.iterations();
    state.counters["ratio"] = checkSeconds / readSeconds;
}
// The check visits every identity registered so far, so run the sizes upwards.
BENCHMARK(DispatcherCheck)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void WholePoolPruning(benchmark::State& state) {
    const VRIdentifier identity = bench().prunedCatalog();
    double pruneSeconds = 0;
    double loopSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        backup::tasks::VersionPolicyMaintenanceTask("VersionPolicyMaintenance-bench", identity).execute();
        pruneSeconds += secondsSince(start);

        start = Clock::now();
        Poco::Data::Session session = data::getBackupSession(identity);
        data::FileInfoStore::FileInfoList files;
        data::FileInfoStore(&session).getAllFiles(files);
        data::StoredFileVersionStore versions(&session);
        for (const data::FileInfo& file : files) {
            data::StoredFileVersionStore::VersionList list;
            versions.getUnskippedVersionsInState(file.fileInfoGUID, list);
        }
        loopSeconds += secondsSince(start);
        require(files.size() == kPrunedFiles, "files");
    }
    state.counters["prune_s"] = pruneSeconds / state.iterations();
    state.counters["loop_s"] = loopSeconds / state.iterations();
    state.counters["ratio"] = pruneSeconds / loopSeconds;
}
BENCHMARK(WholePoolPruning)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace zarv::test
