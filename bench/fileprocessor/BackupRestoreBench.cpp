// End to end through the agent's own subsystems: a deterministic mixed tree
// (about 40% compressible text, 30% incompressible bytes, 20% partly
// compressible binary-like files, 10% files of 0 to 4 KiB in nested folders)
// is backed up with FileProcessorSubsystem::startJob into the storage-service
// double running as a program of its own (real HTTP on 127.0.0.1, its copies
// and its CPU time outside this process) and restored with
// RecoverySubsystem::startRecovery into an empty folder, first with one
// worker ("backupWorkers" 1), then with the default number of them. Yardsticks over the
// same bytes in the same run: the plain forward loop (the chunk format on the
// agent's engine, ChunkLoop.h, one thread) over the files, and the plain
// reverse loop (decrypt, inflate, SHA-1) over the stored chunks, fetched from
// the double beforehand; zlib's loops beside them ("..._zlib_loop_MB/s").
// Counters: "backup_MB/s", "restore_MB/s", their loops' "..._loop_MB/s", the
// ratios (project target: at least 0.6 each), the one-worker restore's
// "restore_1w_MB/s" and "restore_1w_ratio", "restore_workers", the CPU
// seconds of the agent ("..._cpu_s", user and system of this process; the
// restore's with the default workers) and of the double
// ("..._double_cpu_s"), "peak_MiB" (this process, before the loops),
// "stored_vs_zlib_%" (the tree's stored bytes over zlib's), "chunks",
// "outside_ms_per_chunk" (the backup's CPU beyond the forward loop's, a
// chunk) and "backup_faults_per_chunk" (this process's page faults during the
// backup, a chunk).
// Argument: the tree's size in MB. WorkerScaling (below) compares backups
// with one worker and with the default number. The time per stage comes from a profile of
// this program, split by profile-stages.py beside it (see there).

#include "BackupCatalogSeeder.h"
#include "CatalogTestProcess.h"
#include "ChunkLoop.h"
#include "FileTreeBuilder.h"
#include "StorageDoubleProgram.h"

#include "filemonitor/FileManagementSubsystem.h"
#include "fileprocessor/FileProcessorSubsystem.h"
#include "fileprocessor/RecoverySubsystem.h"
#include "fileprocessor/filechunker/ChunkCipher.h"
#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "network/ChunkCommands.h"
#include "utils/CryptoUtils.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <Poco/AutoPtr.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <malloc.h>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <sys/wait.h>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;
using Content = FileTreeBuilder::Content;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The storage-service double as a program of its own with one pool; it
// publishes its port in the machine-wide hive of this process's XDG folders.
struct DoubleProgram {
    DoubleProgram() : pool(program.start({"bench:secret"}).at(0)) {}
    double cpuSeconds() const { return program.cpuSeconds(); }

    StorageDoubleProgram program;
    VaultRingID pool;
};

// Page faults of this process so far (what `perf stat -e page-faults` counts).
double pageFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

struct Stage {
    double seconds = 0;
    double cpu = 0;
    double doubleCpu = 0;
    double faults = 0;
};

struct Result {
    double bytes = 0;
    Stage backup, restore, restoreOneWorker, forwardLoop, reverseLoop, zlibForwardLoop, zlibReverseLoop;
    double chunks = 0;
    double storedBytes = 0;
    double zlibStoredBytes = 0;
    double restoreWorkers = 0;
    double workers = 0;
    double peakKiB = 0;
    // With emptyFiles: resident sizes in MB before the backup, its peak and
    // kSettleSeconds after it.
    double residentBefore = 0;
    double residentPeak = 0;
    double residentSettled = 0;
    // The backup's rows a send needs, from their queueing to their batch's
    // commit (no worker waits for it), in ms.
    double commitWaitMedian = 0;
    double commitWait99 = 0;
    double commitWaits = 0;
    // The workers' own waits for a commit (a chunk made while the senders
    // were full, or staged), in ms.
    double workerWaitMedian = 0;
    double workerWait99 = 0;
    double workerWaits = 0;
    bool ok = false;
};

template <class Work>
Stage timed(Work work, const DoubleProgram* storage = nullptr) {
    const double cpu = cpuSeconds();
    const double doubleCpu = storage ? storage->cpuSeconds() : 0;
    const double faults = pageFaults();
    const auto start = Clock::now();
    work();
    return {secondsSince(start), cpuSeconds() - cpu, storage ? storage->cpuSeconds() - doubleCpu : 0,
            pageFaults() - faults};
}

// The tree: its files with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> buildTree(FileTreeBuilder& tree, std::uint64_t total) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    const auto fill = [&](const char* folder, Content content, std::uint64_t share, std::uint64_t fileSize) {
        std::uint64_t done = 0;
        for (std::uint32_t i = 0; done < share; ++i) {
            const std::uint64_t size = std::min(fileSize, share - done);
            files.emplace_back(tree.file(std::string(folder) + "/f" + std::to_string(i), size, content, i + 1), size);
            done += size;
        }
    };
    fill("text", Content::Compressible, total * 40 / 100, 8 * FileTreeBuilder::kMiB);
    fill("random", Content::Incompressible, total * 30 / 100, 8 * FileTreeBuilder::kMiB);
    fill("binary", Content::Mixed, total * 20 / 100, 4 * FileTreeBuilder::kMiB);
    std::uint64_t small = 0;
    for (std::uint64_t i = 0; small < total / 10; ++i) {
        const std::uint64_t size = (i * 2654435761u) % 4097;
        const std::string name = "small/d" + std::to_string(i / 1000) + "/e" + std::to_string(i % 10) + "/f" +
                                 std::to_string(i);
        files.emplace_back(tree.file(name, size, i % 2 ? Content::Incompressible : Content::Compressible,
                                     static_cast<std::uint32_t>(i + 1)),
                           size);
        small += size;
    }
    return files;
}

struct RunOptions {
    // One file of the whole size in place of the mixed tree.
    bool singleFile = false;
    // "backupWorkers" for the backup; 0: the default.
    std::uint16_t backupWorkers = 0;
    // The restores and the loops after the backup.
    bool restore = true;
    // A tree of this many empty files in place of the mixed tree; the
    // process's resident size is followed during the backup and for
    // kSettleSeconds after it.
    std::uint64_t emptyFiles = 0;
};

constexpr int kSettleSeconds = 20;

double residentMB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

// The highest resident size seen while it lives, sampled every 20 ms.
class ResidentPeak {
public:
    ResidentPeak() : sampler_([this] { sample(); }) {}
    ~ResidentPeak() { stop(); }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;

    double stop() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
        }
        stopped_.notify_all();
        if (sampler_.joinable())
            sampler_.join();
        return peak_;
    }

private:
    void sample() {
        std::unique_lock<std::mutex> lock(lock_);
        do
            peak_ = std::max(peak_, residentMB());
        while (!stopped_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; }));
        peak_ = std::max(peak_, residentMB());
    }

    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    double peak_ = 0;
    std::thread sampler_;
};

Result runCase(std::uint64_t total, const RunOptions& options) {
    CatalogTestProcess process;
    process.SetUp();
    CatalogTestProcess::application->addSubsystem(new vrfm::FileManagementSubsystem);
    registerNetworkSubsystem();
    Result result;
    {
        DoubleProgram storage;
        BackupCatalogSeeder seed(storage.pool);
        const std::string plan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("bench", 4096));
        FileTreeBuilder tree(CatalogTestProcess::folders->root() + "/tree");
        if (options.emptyFiles != 0)
            for (std::uint64_t i = 0; i < options.emptyFiles; ++i)
                tree.file("empty/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), 0, Content::Compressible,
                          1);
        const auto files = options.emptyFiles != 0 ? std::vector<std::pair<std::string, std::uint64_t>>{}
                           : options.singleFile
                               ? std::vector<std::pair<std::string, std::uint64_t>>{{tree.file("large/f", total,
                                                                                               Content::Mixed, 1),
                                                                                     total}}
                               : buildTree(tree, total);
        for (const auto& file : files)
            result.bytes += static_cast<double>(file.second);
        const data::FileInfo root = seed.addTree(plan, tree.root());
        std::vector<unsigned char> key;
        fetchVaultringCipherKey(storage.pool, key);

        Poco::AutoPtr<FileProcessorSubsystem> processor(new FileProcessorSubsystem);
        Poco::AutoPtr<RecoverySubsystem> recovery(new RecoverySubsystem);
        if (options.backupWorkers != 0)
            require(setUserRegistryWord(kBackupWorkersValue, options.backupWorkers), "backup workers");
        result.workers = backupWorkerCount();
        std::mutex waitsLock;
        std::vector<double> waits;
        std::vector<double> workerWaits;
        JobCatalogWriter::observeWaitsForTesting(
            [&](JobCatalogWriter::Waiter waiter, std::chrono::steady_clock::duration waited) {
                std::lock_guard<std::mutex> lock(waitsLock);
                (waiter == JobCatalogWriter::Waiter::Rows ? waits : workerWaits)
                    .push_back(std::chrono::duration<double, std::milli>(waited).count());
            });
        std::optional<ResidentPeak> peak;
        if (options.emptyFiles != 0) {
            ::malloc_trim(0);
            result.residentBefore = residentMB();
            peak.emplace();
        }
        result.backup = timed([&] {
            require(processor->startJob(seed.identity, plan), "startJob");
            require(processor->findJob(seed.identity, plan)->waitForDone(-1), "backup");
        }, &storage);
        if (peak) {
            result.residentPeak = peak->stop();
            std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
            result.residentSettled = residentMB();
        }
        JobCatalogWriter::observeWaitsForTesting({});
        const auto percentiles = [](std::vector<double>& sample, double& count, double& median, double& p99) {
            if (sample.empty())
                return;
            std::sort(sample.begin(), sample.end());
            count = static_cast<double>(sample.size());
            median = sample[sample.size() / 2];
            p99 = sample[std::min(sample.size() - 1, sample.size() * 99 / 100)];
        };
        percentiles(waits, result.commitWaits, result.commitWaitMedian, result.commitWait99);
        percentiles(workerWaits, result.workerWaits, result.workerWaitMedian, result.workerWait99);
        deleteUserRegistryValue("", kBackupWorkersValue);
        if (!options.restore) {
            processor->uninitialize();
            recovery->uninitialize();
            result.ok = true;
            CatalogTestProcess::folders.reset();
            return result;
        }

        std::mutex mutex;
        std::condition_variable done;
        std::int32_t status = 0;
        auto connection = getBackupNotificationCenter()->restoreJobStatusChanged.connect(
            [&](const VRIdentifier&, const backup::RestoreJobStatus& record) {
                std::lock_guard<std::mutex> lock(mutex);
                status = record.status;
                done.notify_all();
            });
        // The restore with one worker, then with the default number of them.
        const auto restoreInto = [&](const std::string& destination) {
            return timed([&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    status = 0;
                }
                RestoreRequest request;
                request.fileList.push_back({root.fileInfoGUID, 0, ""});
                request.destinationDirectory = destination;
                std::string jobID;
                require(recovery->startRecovery(seed.identity, seed.identity, request, jobID), "startRecovery");
                std::unique_lock<std::mutex> lock(mutex);
                done.wait(lock, [&] { return status >= 3 && status <= 5; });
            }, &storage);
        };
        require(setUserRegistryWord(kBackupWorkersValue, 1), "one worker");
        result.restoreOneWorker = restoreInto(CatalogTestProcess::folders->root() + "/restored-1");
        require(status == backup::kJobCompleted, "restore with one worker");
        deleteUserRegistryValue("", kBackupWorkersValue);
        result.restoreWorkers = backupWorkerCount();
        result.restore = restoreInto(CatalogTestProcess::folders->root() + "/restored");
        connection.disconnect();
        require(status == backup::kJobCompleted, "restore");
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        result.peakKiB = static_cast<double>(usage.ru_maxrss);

        result.forwardLoop = timed([&] {
            for (const auto& [path, size] : files)
                result.storedBytes += static_cast<double>(limitFile(path, size, key.data()));
        });
        result.zlibForwardLoop = timed([&] {
            for (const auto& [path, size] : files)
                result.zlibStoredBytes += static_cast<double>(zlibLimitFile(path, size, key.data()));
        });

        // Each stored chunk fetched from the double (not timed), then reversed (timed).
        std::vector<std::string> ids, digests;
        {
            Poco::Data::Session session = seed.session();
            Poco::Data::Statement select(session);
            select << "SELECT dataGUID, plainTextDigest FROM ChunkInfo", Poco::Data::Keywords::into(ids),
                Poco::Data::Keywords::into(digests), Poco::Data::Keywords::now;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::ostringstream stored;
            require(network::backup::commands::sendGetChunk(storage.pool, DHTID(ids[i]), ChunkTypeData,
                                                            seed.identity.userID, "", stored, GetChunkSearchDepthData,
                                                            {}),
                    "fetch chunk");
            std::vector<unsigned char> iv;
            hexDecode(digests[i], iv);
            const Stage one = timed([&] { reverseChunk(stored.str(), key.data(), iv.data()); });
            result.reverseLoop.seconds += one.seconds;
            result.reverseLoop.cpu += one.cpu;
            const Stage zlibOne = timed([&] { zlibReverseChunk(stored.str(), key.data(), iv.data()); });
            result.zlibReverseLoop.seconds += zlibOne.seconds;
            result.zlibReverseLoop.cpu += zlibOne.cpu;
        }
        result.chunks = static_cast<double>(ids.size());
        processor->uninitialize();
        recovery->uninitialize();
        result.ok = true;
    }
    CatalogTestProcess::folders.reset();
    return result;
}

Result inChild(std::uint64_t total, const RunOptions& options = {}) {
    return inChildProcess<Result>([&] { return runCase(total, options); });
}

void MixedTree(benchmark::State& state) {
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * 1000000;
    for (auto _ : state) {
        const Result result = inChild(total);
        state.SetIterationTime(result.backup.seconds + result.restore.seconds);
        const double megabytes = result.bytes / 1e6;
        state.counters["backup_MB/s"] = megabytes / result.backup.seconds;
        state.counters["backup_loop_MB/s"] = megabytes / result.forwardLoop.seconds;
        state.counters["backup_ratio"] = result.forwardLoop.seconds / result.backup.seconds;
        state.counters["restore_MB/s"] = megabytes / result.restore.seconds;
        state.counters["restore_loop_MB/s"] = megabytes / result.reverseLoop.seconds;
        state.counters["restore_ratio"] = result.reverseLoop.seconds / result.restore.seconds;
        state.counters["restore_workers"] = result.restoreWorkers;
        state.counters["restore_1w_MB/s"] = megabytes / result.restoreOneWorker.seconds;
        state.counters["restore_1w_ratio"] = result.reverseLoop.seconds / result.restoreOneWorker.seconds;
        state.counters["backup_cpu_s"] = result.backup.cpu;
        state.counters["restore_cpu_s"] = result.restore.cpu;
        state.counters["backup_loop_cpu_s"] = result.forwardLoop.cpu;
        state.counters["restore_loop_cpu_s"] = result.reverseLoop.cpu;
        state.counters["backup_double_cpu_s"] = result.backup.doubleCpu;
        state.counters["restore_double_cpu_s"] = result.restore.doubleCpu;
        state.counters["peak_MiB"] = result.peakKiB / 1024;
        state.counters["backup_zlib_loop_MB/s"] = megabytes / result.zlibForwardLoop.seconds;
        state.counters["restore_zlib_loop_MB/s"] = megabytes / result.zlibReverseLoop.seconds;
        state.counters["chunks"] = result.chunks;
        state.counters["stored_vs_zlib_%"] = 100 * result.storedBytes / result.zlibStoredBytes;
        state.counters["backup_faults_per_chunk"] = result.backup.faults / result.chunks;
        // The agent's CPU a chunk beyond the chunk format's own (project target: at most 0.25 ms).
        state.counters["outside_ms_per_chunk"] = (result.backup.cpu - result.forwardLoop.cpu) / result.chunks * 1e3;
    }
}
BENCHMARK(MixedTree)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The backup's waits for the catalog with 8 workers: the rows a send needs
// wait for the commit of their batch, while the worker that queued them goes
// on (workers only queue writes, never waiting for the connection's lock).
// Counters, in ms: "commit_wait_median_ms", "commit_wait_p99_ms" (project
// target: at most one batch interval plus one commit) and "commit_waits"
// (rows a send needs: versions, sizes and chunks); the workers' own waits for
// a commit, when the senders were full or a chunk was staged:
// "worker_waits", "worker_wait_median_ms", "worker_wait_p99_ms".
// Argument: the tree's size in MB.
void CatalogWaits(benchmark::State& state) {
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * 1000000;
    for (auto _ : state) {
        const Result result = inChild(total, {false, 8, false});
        state.SetIterationTime(result.backup.seconds);
        state.counters["backup_MB/s"] = result.bytes / 1e6 / result.backup.seconds;
        state.counters["workers"] = result.workers;
        state.counters["commit_wait_median_ms"] = result.commitWaitMedian;
        state.counters["commit_wait_p99_ms"] = result.commitWait99;
        state.counters["commit_waits"] = result.commitWaits;
        state.counters["worker_waits"] = result.workerWaits;
        state.counters["worker_wait_median_ms"] = result.workerWaitMedian;
        state.counters["worker_wait_p99_ms"] = result.workerWait99;
    }
}
BENCHMARK(CatalogWaits)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The backup with one worker, then, by a fresh agent and double, with the
// default number of them. Arguments: 1 for a single file of the whole size
// (0: the mixed tree), the size in MB. Counters: "backup_1w_MB/s",
// "backup_MB/s", "workers", "speedup" (one worker's time over the workers')
// and "speedup_per_worker" (project target: at least 0.7 for the tree, 0.6
// for the single file, on a machine with as many free cores as workers).
void WorkerScaling(benchmark::State& state) {
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(1)) * 1000000;
    const bool singleFile = state.range(0) == 1;
    for (auto _ : state) {
        const Result one = inChild(total, {singleFile, 1, false});
        const Result many = inChild(total, {singleFile, 0, false});
        state.SetIterationTime(one.backup.seconds + many.backup.seconds);
        const double megabytes = many.bytes / 1e6;
        const double speedup = one.backup.seconds / many.backup.seconds;
        state.counters["backup_1w_MB/s"] = megabytes / one.backup.seconds;
        state.counters["backup_MB/s"] = megabytes / many.backup.seconds;
        state.counters["workers"] = many.workers;
        state.counters["speedup"] = speedup;
        state.counters["speedup_per_worker"] = speedup / many.workers;
        state.counters["backup_1w_cpu_s"] = one.backup.cpu;
        state.counters["backup_cpu_s"] = many.backup.cpu;
    }
}
BENCHMARK(WorkerScaling)
    ->Args({0, 1000})
    ->Args({1, 2148})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Memory of a job of empty files only: no file makes a chunk, so nothing
// holds the workers back but the catalog's queue. Counters: "before_MB" (the
// process's resident size before the job), "peak_above_MB" (its highest
// during the job less that; target at most 80 for 100,000 files),
// "settled_above_MB" (20 s after the job, less that; target at most 30) and
// "files_per_s". Argument: the number of files.
void EmptyFiles(benchmark::State& state) {
    for (auto _ : state) {
        RunOptions options;
        options.restore = false;
        options.emptyFiles = static_cast<std::uint64_t>(state.range(0));
        const Result result = inChild(0, options);
        state.SetIterationTime(result.backup.seconds);
        state.counters["before_MB"] = result.residentBefore;
        state.counters["peak_above_MB"] = result.residentPeak - result.residentBefore;
        state.counters["settled_above_MB"] = result.residentSettled - result.residentBefore;
        state.counters["files_per_s"] = static_cast<double>(options.emptyFiles) / result.backup.seconds;
    }
}
BENCHMARK(EmptyFiles)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::test
