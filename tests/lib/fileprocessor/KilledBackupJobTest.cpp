// A backup job of 5,000 small files is killed (SIGKILL) at 20 random moments,
// each time in an agent process of its own (this program exec'd again,
// running the agent's start-up and its backup job), against the
// storage-service double as its own program on an on-disk folder over real
// HTTP. After each kill the catalog opens whole and agrees with what the
// double holds; a last job in a fresh agent process completes the backup, and
// a restore brings every file back byte for byte. And the double killed
// (SIGKILL) while the job's sends are under way: nothing it answered is lost.
//
// The kill moments come from a seed printed first ("kill moments: seed N");
// KILLED_BACKUP_SEED=N replays them. Each kill is aimed at a number of files
// stored so far over all jobs (spread over the first 85% of the files), plus
// a random delay of up to the time the job takes for 100 files.
//
// Its large-file twin adds 10 files of 10-16 MiB (the low end of sizes whose
// slices the job's workers share, to keep its run time short) and runs the
// jobs with 8 workers, so that kills also land while several workers make
// and send one file's slices.

#include "AgentUnderTest.h"
#include "ChunkRowsByOrigin.h"
#include "ChildTestRun.h"
#include "RestoreTestSupport.h"
#include "StorageDoubleProgram.h"
#include "StorageServiceDoubleChunks.h"
#include "WaitUntil.h"

#include "datastore/VRIdentifierRegistry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;
using Content = FileTreeBuilder::Content;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

constexpr int kSmallFiles = 5000;
constexpr int kLargeFiles = 10;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;
constexpr int kKills = 20;
constexpr double kKilledShare = 0.85; // of the files, where kills are aimed

const char* const kSeedVariable = "KILLED_BACKUP_SEED";
// Set by the parent for the agent child: the plan, the progress file, and
// for the last run the root folder's row and the restore's destination.
const char* const kPlanVariable = "KILLED_BACKUP_PLAN";
const char* const kProgressVariable = "KILLED_BACKUP_PROGRESS";
const char* const kRootRowVariable = "KILLED_BACKUP_ROOT_ROW";
const char* const kDestinationVariable = "KILLED_BACKUP_DESTINATION";
const char* const kAgentChild = "KilledBackupAgent.DISABLED_RunsThePlansJob";

// What the agent child writes to its progress file.
constexpr char kJobStarted = 's';
constexpr char kFileStored = 'f';

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Appends single bytes; safe from any thread (each write is one append).
class ProgressFile {
public:
    explicit ProgressFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
    ~ProgressFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ProgressFile(const ProgressFile&) = delete;
    ProgressFile& operator=(const ProgressFile&) = delete;

    void mark(char what) const { EXPECT_EQ(1, ::write(fd_, &what, 1)); }

private:
    int fd_;
};

// The agent, run by KilledBackupJobTest in a process of its own: starts the
// plan's job through the file processor, as the UI API's backup start does,
// marks the progress file when the job is queued and for each stored file
// version, and waits for the job's end. Given a destination, it then restores
// the root folder there.
TEST(KilledBackupAgent, DISABLED_RunsThePlansJob) {
    const std::string plan = environmentValue(kPlanVariable);
    if (plan.empty())
        GTEST_SKIP() << "an agent child of KilledBackupJobTest";
    WithoutCatalogTestApplication noCatalogApplication;
    AgentUnderTest agent;
    agent.start();
    std::list<VRIdentifier> identities;
    ASSERT_TRUE(data::VRIdentifierRegistry::instance()->getIdentifiers(identities));
    ASSERT_EQ(1u, identities.size());
    const VRIdentifier identity = identities.front();

    RestoreWatch watch;
    const ProgressFile progress(environmentValue(kProgressVariable));
    auto stored = getBackupNotificationCenter()->fileVersionStored.connect(
        [&](const VRIdentifier&, const data::FileInfo&) { progress.mark(kFileStored); });
    auto& processor = agent.getSubsystem<FileProcessorSubsystem>();
    // The agent may have started the plan's job itself.
    ASSERT_TRUE(processor.startJob(identity, plan) || processor.findJob(identity, plan));
    progress.mark(kJobStarted);
    if (auto job = processor.findJob(identity, plan)) {
        ASSERT_TRUE(job->waitForDone(300000));
    }
    ASSERT_TRUE(waitUntil([&] { return watch.runsCompleted > 0; }, std::chrono::seconds(60)));
    stored.disconnect();
    EXPECT_EQ(backup::kJobCompleted, watch.backupStatuses.back());

    const std::string destination = environmentValue(kDestinationVariable);
    if (!destination.empty()) {
        std::string jobID;
        ASSERT_TRUE(agent.getSubsystem<RecoverySubsystem>().startRecovery(
            identity, identity, restoreListOf({environmentValue(kRootRowVariable)}, destination), jobID));
        EXPECT_EQ(backup::kJobCompleted, watch.waitForRestore(jobID).status);
    }
    agent.stop();
}

// The agent child of one run, its output in a file; killed and reaped on
// leaving if still running.
class AgentChild {
public:
    AgentChild(std::vector<std::pair<std::string, std::string>> variables, const std::string& outputPath)
        : outputPath_(outputPath) {
        variables.emplace_back(kInheritFoldersVariable, "1");
        pid_ = startChildTest(kAgentChild, variables, outputPath);
    }
    ~AgentChild() {
        if (!ended())
            kill();
    }
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    bool started() const { return pid_ > 0; }

    bool ended() {
        if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            ended_ = true;
        return ended_ || pid_ <= 0;
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        ended_ = true;
    }

    // Whether the child has a file open whose path holds the text.
    bool hasOpen(const std::string& text) const {
        std::error_code error;
        for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid_) + "/fd", error), end;
             !error && entry != end; entry.increment(error)) {
            const std::filesystem::path target = std::filesystem::read_symlink(entry->path(), error);
            if (!error && target.string().find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    bool killedBySigkill() const { return ended_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
    bool exitedCleanly() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    // The wait status and the output, for a failure's message.
    std::string describe() const {
        return "wait status " + std::to_string(status_) + ", output:\n" + readWholeFile(outputPath_);
    }

private:
    std::string outputPath_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// Collects the first few findings of one kind, and counts all.
class Findings {
public:
    explicit Findings(std::string what) : what_(std::move(what)) {}
    void add(const std::string& finding) {
        if (++count_ <= 5)
            examples_ << "\n  " << finding;
    }
    int count() const { return count_; }
    std::string text() const { return std::to_string(count_) + " " + what_ + ", e.g.:" + examples_.str(); }

private:
    std::string what_;
    int count_ = 0;
    std::ostringstream examples_;
};

class KilledBackupJobTest : public ::testing::Test {
protected:
    explicit KilledBackupJobTest(int largeFiles = 0) : files(kSmallFiles + largeFiles) {
        std::filesystem::create_directories(folder(""));
        pool = storage.start({"killed:secret"}).front();
        seed = std::make_unique<BackupCatalogSeeder>(pool);
        plan = seed->addPlan(BackupCatalogSeeder::PlanSettings::named("killed"));
        root = buildSmallFiles();
        buildLargeFiles(largeFiles);
        rootRow = seed->addTree(plan, root).fileInfoGUID;
    }

    ~KilledBackupJobTest() override {
        seed.reset();
        forgetEveryIdentity();
    }

    // Below a folder of the running case's own: a case after another in the
    // same process starts with a double, a pool (so a catalog) and a tree of its own.
    static std::string folder(const std::string& name) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return CatalogTestProcess::folders->root() + "/" + test->test_suite_name() + "/" + test->name() + "/" + name;
    }

    // kSmallFiles files of 0 to 4 KiB, text and random bytes, 100 to a folder,
    // every 50th with the same bytes (one chunk held for several files),
    // modified before the jobs read them.
    std::string buildSmallFiles() const {
        const std::time_t before = std::time(nullptr) - 100;
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string relative =
                "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
            const bool shared = i % 50 == 25;
            const std::uint64_t size = shared ? 3000 : (static_cast<std::uint64_t>(i) * 2654435761u) % 4097;
            const Content content = shared || i % 2 == 0 ? Content::Compressible : Content::Incompressible;
            setTime(tree.file(relative, size, content, shared ? 7 : static_cast<std::uint32_t>(i + 1)), before);
        }
        return tree.path("data");
    }

    // Files of 10-16 MiB, half text and half random bytes in turn, among the small ones.
    void buildLargeFiles(int count) const {
        const std::time_t before = std::time(nullptr) - 100;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t size = 10 * kMiB + (static_cast<std::uint64_t>(i) * 2654435761u) % (6 * kMiB);
            setTime(tree.file("data/d" + std::to_string(i * 5) + "/large" + std::to_string(i), size, Content::Mixed,
                              static_cast<std::uint32_t>(9000 + i)),
                    before);
        }
    }

    // The seed of the kill moments: chosen, the test run's, or a new one.
    static std::uint32_t killMomentSeed() {
        const std::string chosen = environmentValue(kSeedVariable);
        if (!chosen.empty())
            return static_cast<std::uint32_t>(std::stoul(chosen));
        if (const int runSeed = ::testing::UnitTest::GetInstance()->random_seed())
            return static_cast<std::uint32_t>(runSeed);
        return std::random_device()();
    }

    std::vector<std::pair<std::string, std::string>> childVariables(const std::string& run) const {
        return {{kPlanVariable, plan}, {kProgressVariable, folder(run + ".progress")}};
    }

    // Starts a job in a fresh agent, waits until `target` files are stored
    // over all jobs (storedBefore of them by earlier ones), then for `delay`
    // (a share of the time the job takes for 100 files), and kills it. Aimed
    // at a large file, the wait is for the agent to have one open instead,
    // and the delay a share of 30 ms, while its slices are made and sent.
    void killJob(int kill, int storedBefore, int target, double delayShare, bool atLargeFile = false) {
        const std::string run = "agent-" + std::to_string(kill);
        const std::string progressPath = folder(run + ".progress");
        AgentChild agent(childVariables(run), folder(run + ".out"));
        ASSERT_TRUE(agent.started());
        const auto marks = [&](char what) {
            const std::string text = readWholeFile(progressPath);
            return static_cast<int>(std::count(text.begin(), text.end(), what));
        };
        ASSERT_TRUE(waitUntil([&] { return marks(kJobStarted) > 0 || agent.ended(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(agent.ended()) << "the agent ended before its job started, " << agent.describe();
        const auto jobStart = Clock::now();
        // One left takes its turn in this job: wait for it, not for the target.
        const auto moment = [&] {
            return atLargeFile ? agent.hasOpen("/large") : storedBefore + marks(kFileStored) >= target;
        };
        ASSERT_TRUE(waitUntil([&] { return moment() || agent.ended(); }, std::chrono::seconds(120)));
        const int storedThisJob = marks(kFileStored);
        // Few files stored since the job's start say more of its start-up than
        // of its pace: a delay scaled on them could outlast the whole job.
        const double msPerFile =
            storedThisJob >= 100
                ? std::chrono::duration<double, std::milli>(Clock::now() - jobStart).count() / storedThisJob
                : 2.0;
        const double delayMs = atLargeFile ? 30.0 : msPerFile * 100;
        const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(delayShare * delayMs * 1000));
        std::this_thread::sleep_for(delay);
        ASSERT_FALSE(agent.ended()) << "the job ended before its kill, " << agent.describe();
        agent.kill();
        std::cout << "killed at " << storedBefore + marks(kFileStored) << " stored files ("
                  << (atLargeFile ? std::string("at an open large file") : "aimed at " + std::to_string(target))
                  << ", then " << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms)"
                  << std::endl;
        ASSERT_TRUE(agent.killedBySigkill()) << agent.describe();
    }

    // The catalog, opened afresh as the agent opens it, is whole and agrees
    // with the chunks the double holds for the pool: each version at status
    // 2 has chunk rows for all its bytes and each of those chunks is there,
    // with the right bytes, held under the row's origin id; each holder there
    // names a chunk row of the catalog (after a completed job: of a version
    // at status 2); each file without a version at status 2 is still marked
    // changed. Answers the files with one.
    int expectCatalogAgreesWithTheDouble(bool jobCompleted) {
        EXPECT_TRUE(data::BackupDBConnectionMgr::instance()->removeSessionPool(seed->identity));
        Poco::Data::Session session = seed->session();
        std::vector<std::string> integrity;
        session << "PRAGMA integrity_check", into(integrity), now;
        EXPECT_EQ(std::vector<std::string>{"ok"}, integrity);

        const std::map<std::string, ChunkRow> rows = chunkRowsByOrigin(session);
        const std::map<std::string, DoubleChunk> held = heldDataChunks();
        const std::string owner = seed->identity.userID.toString();
        Findings missing("chunks of versions at status 2 not held under their origin id");
        Findings damaged("chunks of versions at status 2 held with other bytes");
        for (const auto& [origin, row] : rows) {
            if (row.versionStatus != data::StoredFileVersion::StatusStored)
                continue;
            const auto found = held.find(row.chunkID);
            if (found == held.end() || !found->second.holders.count({owner, origin}))
                missing.add(origin + " chunk " + row.chunkID);
            else if (sha1Hex(found->second.bytes) != row.chunkID)
                damaged.add(origin + " chunk " + row.chunkID);
        }
        Findings strays(jobCompleted ? "holders at the double naming no chunk row of a version at status 2"
                                     : "holders at the double naming no chunk row");
        for (const auto& [chunkID, chunk] : held)
            for (const auto& [holder, origin] : chunk.holders) {
                const auto row = rows.find(origin);
                const bool named = holder == owner && row != rows.end() && row->second.chunkID == chunkID;
                if (!named || (jobCompleted && row->second.versionStatus != data::StoredFileVersion::StatusStored))
                    strays.add(holder + " " + origin + " on chunk " + chunkID);
            }
        // A version's chunk rows are numbered from 1 without a gap and hold its bytes.
        Findings uncovered("versions at status 2 whose chunk rows do not hold all their bytes");
        const std::string uncoveredVersions =
            "SELECT v.fileInfoGUID || '.' || v.id FROM StoredFileVersion v "
            "LEFT JOIN ChunkInfo c ON c.storedFileVersionID = v.id WHERE v.status = 2 AND v.skipState = 0 "
            "GROUP BY v.id HAVING v.size <> COALESCE(SUM(c.size), 0) "
            "OR COUNT(c.ordinal) <> COALESCE(MAX(c.ordinal), 0)";
        for (const std::string& version : texts(session, uncoveredVersions))
            uncovered.add(version);
        for (const Findings* findings : {&missing, &damaged, &uncovered, &strays})
            EXPECT_EQ(0, findings->count()) << findings->text();

        const std::string storedVersion =
            "EXISTS (SELECT 1 FROM StoredFileVersion v WHERE v.fileInfoGUID = f.fileInfoGUID AND v.status = 2)";
        EXPECT_EQ(0, count(session, "FileInfo f WHERE f.type = 1 AND f.hasChanged = 0 AND NOT " + storedVersion))
            << "files without a stored version that are no longer marked changed";
        const int storedFiles = count(session, "FileInfo f WHERE f.type = 1 AND " + storedVersion);
        if (jobCompleted) {
            EXPECT_EQ(0, count(session, "StoredFileVersion WHERE status <> 2"))
                << "versions not at status 2 after a completed job";
            EXPECT_EQ(files, storedFiles);
        }
        return storedFiles;
    }

    // How far the large files came: those stored, and the unfinished
    // versions with chunk rows (a kill cut them off after a send began).
    std::pair<int, int> largeFileState() {
        Poco::Data::Session session = seed->session();
        const std::string large = "FileInfo f JOIN StoredFileVersion v ON v.fileInfoGUID = f.fileInfoGUID "
                                  "WHERE f.name LIKE 'large%' AND ";
        return {count(session, large + "v.status = 2"),
                count(session, large + "v.status <> 2 AND EXISTS (SELECT 1 FROM ChunkInfo c "
                                       "WHERE c.storedFileVersionID = v.id)")};
    }

    static int count(Poco::Data::Session& session, const std::string& rowsFrom) {
        int rows = 0;
        session << "SELECT COUNT(*) FROM " + rowsFrom, into(rows), now;
        return rows;
    }

    static std::vector<std::string> texts(Poco::Data::Session& session, const std::string& query) {
        std::vector<std::string> values;
        session << query, into(values), now;
        return values;
    }

    // The pool's data chunks at the double by chunk id.
    std::map<std::string, DoubleChunk> heldDataChunks() const {
        std::map<std::string, DoubleChunk> held;
        forEachChunkInFolder(folder("storage"), [&](const DoubleChunkStore::Key& key, const DoubleChunk& chunk) {
            if (std::get<0>(key) == pool.toString() && std::get<2>(key) == ChunkTypeData)
                held[std::get<1>(key)] = chunk;
        });
        return held;
    }

    // Kills at 20 moments of the jobs, each checked; then a last job in a
    // fresh agent completes the backup and restores the tree.
    void killTwentyJobsThenCompleteTheBackup() {
        const std::uint32_t seedValue = killMomentSeed();
        std::cout << "kill moments: seed " << seedValue << " (replay: " << kSeedVariable << "=" << seedValue << ")"
                  << std::endl;
        std::mt19937 random(seedValue);
        std::uniform_int_distribution<int> aim(0, static_cast<int>(files * kKilledShare));
        std::uniform_real_distribution<double> share(0.0, 1.0);
        std::vector<int> targets(kKills);
        std::vector<double> delays(kKills);
        for (int k = 0; k < kKills; ++k) {
            targets[k] = aim(random);
            delays[k] = share(random);
        }
        std::sort(targets.begin(), targets.end());

        int stored = 0;
        int largeStored = 0;
        for (int k = 0; k < kKills; ++k) {
            SCOPED_TRACE("kill " + std::to_string(k + 1) + " of seed " + std::to_string(seedValue));
            // Every other kill, while a large file is left, lands in one.
            const bool atLargeFile = k % 2 == 1 && largeStored < files - kSmallFiles;
            ASSERT_NO_FATAL_FAILURE(killJob(k + 1, stored, targets[k], delays[k], atLargeFile));
            stored = expectCatalogAgreesWithTheDouble(false);
            if (HasFailure())
                return;
            if (files > kSmallFiles) {
                const auto [largeNow, cutOff] = largeFileState();
                largeStored = largeNow;
                std::cout << "  large files: " << largeNow << " stored, " << cutOff
                          << " unfinished versions with chunk rows" << std::endl;
            }
        }
        expectTheNextJobCompletesTheBackup();
    }

    // A last job in a fresh agent completes the backup; a restore of the root folder equals the tree.
    void expectTheNextJobCompletesTheBackup() {
        const std::string destination = folder("restored");
        std::filesystem::create_directories(destination);
        auto variables = childVariables("agent-last");
        variables.insert(variables.end(), {{kRootRowVariable, rootRow}, {kDestinationVariable, destination}});
        AgentChild last(variables, folder("agent-last.out"));
        ASSERT_TRUE(waitUntil([&] { return last.ended(); }, std::chrono::seconds(400))) << last.describe();
        ASSERT_TRUE(last.exitedCleanly()) << last.describe();
        expectCatalogAgreesWithTheDouble(true);
        expectSameTree(root, destination + "/data");
    }

    const int files;
    StorageDoubleProgram storage{folder("storage"), StorageDoubleProgram::freePort()};
    VaultRingID pool;
    std::unique_ptr<BackupCatalogSeeder> seed;
    std::string plan;
    FileTreeBuilder tree{folder("tree")};
    std::string root;
    std::string rootRow;
};

TEST_F(KilledBackupJobTest, EachKillLeavesTheCatalogAgreeingWithTheDoubleAndTheNextJobCompletesTheBackup) {
    killTwentyJobsThenCompleteTheBackup();
}

class KilledLargeFileBackupJobTest : public KilledBackupJobTest {
protected:
    KilledLargeFileBackupJobTest() : KilledBackupJobTest(kLargeFiles) {
        EXPECT_TRUE(setUserRegistryWord(kBackupWorkersValue, 8));
    }
    ~KilledLargeFileBackupJobTest() override { deleteUserRegistryValue("", kBackupWorkersValue); }
};

TEST_F(KilledLargeFileBackupJobTest, EachKillWhileWorkersShareLargeFilesLeavesTheCatalogAgreeingWithTheDouble) {
    killTwentyJobsThenCompleteTheBackup();
}

// The double is killed (SIGKILL) while the job's sends are under way and
// started again on its folder: every chunk it answered is there (each version
// at status 2 has its chunks, under their origin ids), the files whose sends
// failed are not stored and stay marked, and the next job completes them.
TEST_F(KilledBackupJobTest, AKilledDoubleLosesNoAnsweredChunkAndTheNextJobCompletesTheFilesItFailed) {
    AgentChild agent(childVariables("agent-1"), folder("agent-1.out"));
    ASSERT_TRUE(agent.started());
    const std::string progressPath = folder("agent-1.progress");
    const auto stored = [&] {
        const std::string text = readWholeFile(progressPath);
        return static_cast<int>(std::count(text.begin(), text.end(), kFileStored));
    };
    ASSERT_TRUE(waitUntil([&] { return stored() >= kSmallFiles / 3 || agent.ended(); }, std::chrono::seconds(120)));
    ASSERT_FALSE(agent.ended()) << "the job ended before the double's kill, " << agent.describe();
    storage.kill();
    storage.start();
    ASSERT_TRUE(waitUntil([&] { return agent.ended(); }, std::chrono::seconds(300))) << agent.describe();
    ASSERT_TRUE(agent.exitedCleanly()) << agent.describe();
    const int storedFiles = expectCatalogAgreesWithTheDouble(false);
    std::cout << storedFiles << " of " << kSmallFiles << " files stored by the job whose double was killed" << std::endl;
    EXPECT_GE(storedFiles, kSmallFiles / 3);
    if (HasFailure())
        return;
    expectTheNextJobCompletesTheBackup();
}

} // namespace
} // namespace zarv::test
