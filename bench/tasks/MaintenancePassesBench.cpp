// The maintenance passes that send one request per stored chunk, over one
// catalog of 10,000 files x 3 versions x 4 chunks against the storage-service
// double, with their pauses at 0: copy counts, storage destinations and the
// full replication pass. Each is measured next to its baseline in the same
// run: the same commands sent in a bare loop over the chunk list read
// beforehand. Counters: "task_rps" and "loop_rps" are requests per second,
// "ratio" is task_rps over loop_rps (target: at least 0.8).

#include "CatalogTestProcess.h"
#include "FakeBackupJobControl.h"
#include "FileCatalogFixture.h"
#include "StorageServiceDouble.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/KeyValueStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "network/MaintenanceCommands.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "tasks/FileVersionCopyCountMaintenanceTask.h"
#include "tasks/ReplicateMaintenanceTask.h"
#include "tasks/StorageDestinationMaintenanceTask.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

namespace zarv::test {
namespace {

namespace commands = network::backup::commands;
using Clock = std::chrono::steady_clock;

// Together these give 10,000 * 3 * 4 = 120,000 stored chunks, and so as many requests in each bare
// loop.
constexpr int kFiles = 10000;
constexpr int kVersions = 3;
constexpr int kChunks = 4;
// Used both for the plan's destinations and for the bare loop's PutStorageDestinations, so the
// loop sends the node list that the catalog holds.
const std::vector<std::string> kNodes{"node-1", "node-2"};

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// What a bare loop needs to address one stored chunk, kept in memory so that the loop does no
// catalog reads.
struct SentChunk {
    DHTID dhtID;
    std::string originID;
};

// The environment, storage double and filled catalog that all three benchmarks share. The
// constructor's order matters: the identity must exist before fillCatalog opens its session, and
// the pauses and job control are in place before a pass runs.
struct PassesProcess {
    PassesProcess() {
        process.SetUp();
        registerNetworkSubsystem();
        // Held by pointer so that the double is built here, after the process and network setup. A
        // direct member would be built before the constructor's body.
        service = std::make_unique<StorageServiceDouble>();
        service->setRequestLogging(false);
        const VaultRingID pool = service->addPool("bench", "secret").id;
        identity = data::VRIdentifierRegistry::instance()->createUserDatabase(pool, newUserID(), "");
        require(identity.isValid(), "identity");
        backup::tasks::MaintenancePauses pauses;
        pauses.afterCopyCountFile = 0;
        pauses.afterFilePage = 0;
        backup::tasks::setMaintenancePauses(pauses);
        installBackupJobControl(std::make_shared<FakeBackupJobControl>());
        fillCatalog(pool);
    }

    // Writes the catalog and, alongside it, the list of chunks the bare loops send. Both come from
    // the same loop, so the list has one entry for each chunk record added.
    void fillCatalog(const VaultRingID& pool) {
        Poco::Data::Session session = data::getBackupSession(identity);
        data::BackupPlan plan;
        plan.name = "bench";
        plan.replicationCntDesired = 2;
        plan.maxFileSize = 100;
        require(data::BackupPlanStore(&session).addBackupPlan(plan), "plan");
        // Read after the plan has been added, and kept because DestinationPass needs it again to
        // mark the plan.
        planGUID = plan.backupPlanGUID;
        data::StorageDestinationStore destinations(&session);
        for (const std::string& node : kNodes)
            require(destinations.addDestination({planGUID, node}), "destination");

        // One transaction spans all 10,000 files, 30,000 versions and 120,000 chunks, which spares
        // a commit for each row. The plan and its destinations are written before it begins.
        data::PocoTransactionHelper transaction(session);
        data::FileInfoStore files(&session);
        data::StoredFileVersionStore versions(&session);
        data::ChunkInfoStore chunkStore(&session);
        for (int i = 0; i < kFiles; ++i) {
            data::FileInfo file;
            file.fileInfoGUID = createRandomUuidString();
            file.backupPlanGUID = planGUID;
            file.sourcePath = "/home/u/file" + std::to_string(i);
            file.name = "file" + std::to_string(i);
            file.type = data::FileInfo::File;
            file.status = 1;
            require(files.setFileInfo(file), "file");
            for (int v = 0; v < kVersions; ++v) {
                data::StoredFileVersion version;
                version.status = data::StoredFileVersion::StatusStored;
                require(versions.addFileVersion(file, version), "version");
                for (int c = 0; c < kChunks; ++c) {
                    data::ChunkInfo chunk;
                    // Picks the character at position c, so c = 2 gives '2'. Every version refers
                    // to the same four chunk IDs, and the double needs to hold only four chunks.
                    // The literal has 16 characters, so kChunks must not go above 16.
                    chunk.dataGUID = chunkID("0123456789abcdef"[c]);
                    chunk.size = 100;
                    chunk.setPlainTextDigest("digest " + std::to_string(c));
                    require(chunkStore.addChunk(version, chunk), "chunk");
                    // The origin ID is made from the version and the chunk together, after both
                    // were added to their stores. The chunk ID alone would not tell one version's
                    // use of a chunk from another's.
                    sent.push_back({chunk.dataGUID, data::makeChunkOriginID(version, chunk)});
                }
            }
        }
        transaction.commit();
        // Chunks the double holds answer a copy count of 1.
        for (int c = 0; c < kChunks; ++c)
            service->storeChunk(pool, chunkID("0123456789abcdef"[c]).str(), ChunkTypeData,
                                DoubleChunk{"bytes", identity.userID.toString()});
    }

    CatalogTestProcess process;
    std::unique_ptr<StorageServiceDouble> service;
    VRIdentifier identity;
    std::string planGUID;
    std::vector<SentChunk> sent;
};

// Built on the first call and never deleted, so no destructor of the shared setup runs at exit.
// What one pass changes in the catalog or the double is still there for the next benchmark.
PassesProcess& passes() {
    static auto* instance = new PassesProcess;
    return *instance;
}

// Wall time of one call on this thread. An exception from the work passes straight through, and no
// time is returned.
double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the pass and the bare loop once per iteration and reports both rates.
void measure(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& pass,
             const std::function<bool(const SentChunk&)>& send) {
    PassesProcess& process = passes();
    double passSeconds = 0;
    double loopSeconds = 0;
    for (auto _ : state) {
        // Runs outside both timers, so resetting the catalog's state is charged to neither the
        // pass nor the loop.
        prepare();
        passSeconds += secondsOf(pass);
        loopSeconds += secondsOf([&] {
            for (const SentChunk& chunk : process.sent)
                require(send(chunk), "request");
        });
    }
    // The count comes from the chunk list, not from the service, so task_rps holds as a request
    // rate only while a pass sends one request per chunk.
    const double requests = static_cast<double>(process.sent.size()) * state.iterations();
    state.counters["task_rps"] = requests / passSeconds;
    state.counters["loop_rps"] = requests / loopSeconds;
    // The request count cancels out of task_rps over loop_rps, which leaves loop time over pass
    // time. With 120,000 requests, a pass of 15 s and a loop of 12 s give 8,000 and 10,000
    // requests per second and a ratio of 0.8.
    state.counters["ratio"] = loopSeconds / passSeconds;
}

// Needs no preparation between iterations, so that step is empty. The lambdas capture the local
// identity by reference, which holds because measure calls them before it returns.
void CopyCountPass(benchmark::State& state) {
    const VRIdentifier identity = passes().identity;
    measure(
        state, [] {},
        [&] {
            // Calls execute directly on this thread, so the timer covers the whole pass and an
            // exception from it ends the benchmark.
            boost::make_shared<backup::tasks::FileVersionCopyCountMaintenanceTask>("bench", identity)->execute();
        },
        [&](const SentChunk& chunk) {
            commands::GetFileVersionCopyCount command(identity, chunk.dhtID, ChunkTypeData, chunk.originID);
            return command.sendRequest();
        });
}
// One iteration already covers the full chunk list twice, once by the pass and once by the loop.
// The time the library reports includes both and the preparation, so the counters are the figures
// to compare.
BENCHMARK(CopyCountPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void DestinationPass(benchmark::State& state) {
    const VRIdentifier identity = passes().identity;
    measure(
        state,
        [&] {
            Poco::Data::Session session = data::getBackupSession(identity);
            // The mark is set again before each pass, in a session that closes before the timer
            // starts. A failed mark throws, so a pass is never timed without it.
            require(data::BackupPlanStore(&session).markStorageDestinationsChanged(passes().planGUID), "mark");
        },
        [&] {
            boost::make_shared<backup::tasks::StorageDestinationMaintenanceTask>("bench", identity)->execute();
        },
        [&](const SentChunk& chunk) {
            // Sends the whole node list for each chunk, as one request per chunk and not one per
            // node.
            commands::PutStorageDestinations command(identity.vaultringID, chunk.dhtID, ChunkTypeData,
                                                     chunk.originID, kNodes);
            return command.sendRequest();
        });
}
BENCHMARK(DestinationPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void ReplicationPass(benchmark::State& state) {
    const VRIdentifier identity = passes().identity;
    measure(
        state,
        [&] {
            Poco::Data::Session session = data::getBackupSession(identity);
            // Removes the stored value before every pass, so that one left by an earlier run does
            // not keep the pass from being a full one.
            require(data::KeyValueStore(&session).deleteValue("ReplicationFixed"), "full pass");
        },
        [&] { boost::make_shared<backup::tasks::ReplicateMaintenanceTask>("bench", identity)->execute(); },
        [&](const SentChunk& chunk) {
            // The 2 matches replicationCntDesired of the plan in fillCatalog. Change them
            // together, or the loop no longer asks for the same copies as the plan.
            commands::ReplicateChunk command(identity, chunk.dhtID, ChunkTypeData, chunk.originID, identity.userID,
                                             2);
            return command.sendRequest();
        });
}
BENCHMARK(ReplicationPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace zarv::test
