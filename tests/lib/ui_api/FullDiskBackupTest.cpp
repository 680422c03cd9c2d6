// The agent's data folder runs full during its backups, as a user meets it:
// before each of ten jobs (each with new and changed files) the disk is
// filled to leave 20-300 KiB, and freed at a random moment of the job. Every
// job ends, the agent keeps answering its UI API, the job after the space came
// back completes, and a restore of the whole folder equals the source byte
// for byte. The disk is a small tmpfs on the data folder where this process
// may mount one, and a byte budget for the catalogs' writes elsewhere; the
// second case always runs the budget. The moments come from a seed printed
// first ("full disk: seed N"); FULL_DISK_SEED=N replays them.
#include "FullDataFolder.h"
#include "FileTreeBuilder.h"
#include "JobRoutesSupport.h"

#include "ui_api/json/JobStatus.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
using Content = FileTreeBuilder::Content;

constexpr int kJobs = 10;
constexpr int kNewFiles = 40; // a job, beside one of 1-3 MiB and 5 changed ones
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kDiskSize = 64 * FileTreeBuilder::kMiB;

enum class Disk { TmpfsWherePossible, WriteBudget };

std::string diskName(const ::testing::TestParamInfo<Disk>& info) {
    return info.param == Disk::TmpfsWherePossible ? "Tmpfs" : "WriteBudget";
}

std::uint32_t momentSeed() {
    if (const char* chosen = std::getenv("FULL_DISK_SEED"))
        return static_cast<std::uint32_t>(std::stoul(chosen));
    if (const int runSeed = ::testing::UnitTest::GetInstance()->random_seed())
        return static_cast<std::uint32_t>(runSeed);
    return std::random_device()();
}

class FullDiskBackup : public JobRoutes, public ::testing::WithParamInterface<Disk> {
protected:
    // Each case its own agent: the disk must be in place before the agent
    // is forked.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}

    void SetUp() override {
        environment = std::make_unique<XdgEnvironment>();
        if (GetParam() == Disk::TmpfsWherePossible)
            disk = TmpfsDataFolder::mount(environment->dataHome(), kDiskSize);
        if (!disk)
            disk = std::make_unique<BudgetedDataFolder>();
        std::cout << "full disk: " << disk->kind() << std::endl;
        ASSERT_NO_FATAL_FAILURE(startAgent());
        user = newPoolUser();
    }

    // The agent stops first, then the disk goes, then the folders.
    void TearDown() override {
        if (disk)
            disk->free();
        stopAgent();
        disk.reset();
        environment.reset();
    }

    // New files (one of 1-3 MiB) and some of the earlier ones changed, dated
    // back (a file saved in the second a job reads it stays marked), each
    // job's to a second of its own: the monitor compares times in whole
    // seconds, and a job's changes may follow the last ones within a second.
    void changeTree(int job) {
        std::uniform_int_distribution<std::uint64_t> smallSize(0, 48 * kKiB);
        std::uniform_int_distribution<std::uint64_t> largeSize(FileTreeBuilder::kMiB, 3 * FileTreeBuilder::kMiB);
        std::vector<std::string> written;
        for (int i = 0; i < kNewFiles; ++i) {
            const std::string name = "j" + std::to_string(job) + "/f" + std::to_string(i);
            written.push_back(tree->file(name, smallSize(random), i % 2 ? Content::Incompressible : Content::Compressible,
                                         static_cast<std::uint32_t>(random())));
            files.push_back(name);
        }
        const std::string large = "j" + std::to_string(job) + "/large";
        written.push_back(tree->file(large, largeSize(random), Content::Mixed, static_cast<std::uint32_t>(random())));
        files.push_back(large);
        std::uniform_int_distribution<std::size_t> earlier(0, files.size() - 1);
        for (int i = 0; i < 5 && job > 0; ++i) {
            const std::string& name = files[earlier(random)];
            written.push_back(tree->file(name, smallSize(random) * (name.ends_with("large") ? 40 : 1),
                                         Content::Mixed, static_cast<std::uint32_t>(random())));
        }
        const auto modified = Poco::Timestamp::fromEpochTime(treeMadeAt_ - 1000 + 10 * job);
        for (const std::string& path : written)
            Poco::File(path).setLastModified(modified);
    }

    // The catalog's versions of the file, for a failure's message.
    std::string versionsOf(const std::string& path) {
        const HeaderList auth = {authHeader(user.token)};
        const Json::Value page = parse(request("GET", "/vrapi/localfiles?numVersions=0&pathMatches=" + path, auth).body);
        const std::string file = page["files"][0]["fileInfoGUID"].asString();
        return request("GET", "/vrapi/localfiles/" + file + "/storedfileversions", auth).body;
    }

    // The newest event of a job's end.
    std::string lastJobSummary() {
        Json::Int64 newest = -1;
        std::string text;
        const Json::Value document = statusDocument(user.token);
        for (const Json::Value& event : document["events"]) {
            const std::string eventText = event["text"].asString();
            if (eventText.rfind("Backup for Full ", 0) == 0 && event["rowid"].asInt64() > newest) {
                newest = event["rowid"].asInt64();
                text = eventText;
            }
        }
        return text;
    }

    Json::Value jobEntry() { return statusEntry(user.token, "backupJobs", "backupPlanGUID", plan); }

    static bool ended(const Json::Value& entry) {
        const int status = entry["status"].asInt();
        return status == backup::kJobCancelled || status == backup::kJobCompleted || status == backup::kJobFailed;
    }

    // Starts the plan's job; frees the disk after `freeAfter`; answers the
    // job's end status, or 0 when it never ended.
    int runJob(std::chrono::milliseconds freeAfter) {
        const Json::Value before = jobEntry();
        const UiApiReply started = request("POST", "/vrapi/backupplans/" + plan + "/backupjob", {authHeader(user.token)});
        EXPECT_EQ(started.status, 200) << started.body;
        const auto asked = std::chrono::steady_clock::now();
        bool freed = false;
        bool seenRunning = false;
        Json::Value entry;
        const bool done = waitUntil(
            [&] {
                if (!freed && std::chrono::steady_clock::now() - asked >= freeAfter) {
                    disk->free();
                    freed = true;
                }
                entry = jobEntry();
                seenRunning = seenRunning || !ended(entry) || entry["lastStartTime"] != before["lastStartTime"];
                return seenRunning && ended(entry);
            },
            120s);
        if (!freed)
            disk->free();
        return done ? entry["status"].asInt() : 0;
    }

    // The tree of the seed's first files, its plan and that plan's first job, with space.
    void backUpFirstTree(std::uint32_t seed) {
        random.seed(seed);
        const std::string folder = environment->root() + "/tree";
        tree = std::make_unique<FileTreeBuilder>(folder);
        changeTree(0);
        plan = addPlan(user.token, "Full", folder);
        ASSERT_EQ(runJob(0ms), backup::kJobCompleted) << statusDocument(user.token);
    }

    const std::time_t treeMadeAt_ = std::time(nullptr);
    std::unique_ptr<FullDataFolder> disk;
    PoolUser user;
    std::mt19937 random;
    std::unique_ptr<FileTreeBuilder> tree;
    std::vector<std::string> files;
    std::string plan;
};

TEST_P(FullDiskBackup, EveryJobEndsTheAgentAnswersAndTheJobAfterTheSpaceCameBackStoresTheWholeTree) {
    const std::uint32_t seed = momentSeed();
    std::cout << "full disk: seed " << seed << " (replay: FULL_DISK_SEED=" << seed << ")" << std::endl;
    random.seed(seed);
    const std::string folder = environment->root() + "/tree";
    tree = std::make_unique<FileTreeBuilder>(folder);
    changeTree(0);
    plan = addPlan(user.token, "Full", folder);
    const auto firstStart = std::chrono::steady_clock::now();
    ASSERT_EQ(runJob(0ms), backup::kJobCompleted) << statusDocument(user.token);
    // The space comes back within about the time a job takes with space.
    const auto firstJob = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - firstStart);
    std::cout << "first job: " << firstJob.count() << " ms" << std::endl;

    std::uniform_int_distribution<std::uint64_t> left(20 * kKiB, 300 * kKiB);
    std::uniform_int_distribution<std::int64_t> freeAfterMs(0, firstJob.count() * 3 / 2);
    for (int job = 1; job <= kJobs; ++job) {
        changeTree(job);
        const std::uint64_t leaving = left(random);
        const std::chrono::milliseconds freeAfter(freeAfterMs(random));
        SCOPED_TRACE("job " + std::to_string(job) + ": " + std::to_string(leaving / kKiB) + " KiB left, freed after " +
                     std::to_string(freeAfter.count()) + " ms");
        // Every job ends at least a second after the one before, so its start shows.
        std::this_thread::sleep_for(1s);
        disk->leave(leaving);
        const int status = runJob(freeAfter);
        std::cout << "job " << job << ": " << leaving / kKiB << " KiB left, freed after " << freeAfter.count()
                  << " ms, status " << status << std::endl;
        ASSERT_NE(status, 0) << "the job never ended; " << statusDocument(user.token);
        const UiApiReply answer = request("GET", "/vrapi/status", {authHeader(user.token)});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::this_thread::sleep_for(1s);
    ASSERT_EQ(runJob(0ms), backup::kJobCompleted) << statusDocument(user.token);
    // The newest job summary (this job's, or the last one's when it left
    // this one nothing to do) reports no failure; it may follow the status.
    std::string summary;
    const auto clean = [&] {
        summary = lastJobSummary();
        return summary.rfind("Backup for Full completed: ", 0) == 0 && summary.find("failed") == std::string::npos;
    };
    EXPECT_TRUE(waitUntil(clean, 10s)) << summary;
    const std::string destination = environment->root() + "/restored";
    const UiApiReply restore =
        postJson("/vrapi/restorejobs", restoreBody(destination, folderEntry(user.token, folder)), {authHeader(user.token)});
    ASSERT_EQ(restore.status, 200) << restore.body;
    const std::string restoreJob = parse(restore.body)["jobID"].asString();
    ASSERT_TRUE(waitForRestoreStatus(user.token, restoreJob, backup::kJobCompleted)) << statusDocument(user.token);
    const std::map<std::string, std::string> source = treeContents(folder);
    const std::map<std::string, std::string> restored = treeContents(destination + "/tree");
    EXPECT_EQ(source.size(), restored.size());
    for (const auto& [name, bytes] : source) {
        const auto found = restored.find(name);
        if (found == restored.end())
            ADD_FAILURE() << name << " not restored";
        else if (found->second != bytes)
            ADD_FAILURE() << name << " restored as " << found->second.size() << " bytes of other content ("
                          << bytes.size() << " bytes); its versions: " << versionsOf(folder + "/" + name);
    }
}

// The status document reads the catalogs. With the disk full, the catalog
// connections the pool closes after 30 s idle cannot be opened again (the
// catalog's shared-memory index is rebuilt on the disk): the document still
// comes, its catalog part as last read.
TEST_P(FullDiskBackup, TheStatusRouteAnswersWhileTheDataFolderIsFull) {
    ASSERT_NO_FATAL_FAILURE(backUpFirstTree(1));
    ASSERT_TRUE(waitUntil([&] { return completedBackups(user.token, "Full") == 1; }));
    disk->leave(0);
    std::this_thread::sleep_for(45s); // every idle connection closed
    std::vector<std::string> failures;
    for (int i = 0; i < 10; ++i) {
        const UiApiReply answer = request("GET", "/vrapi/status", {authHeader(user.token)});
        if (answer.status != 200)
            failures.push_back(std::to_string(answer.status) + " " + answer.body);
        else
            EXPECT_EQ(completedBackups(user.token, "Full"), 1) << answer.body;
    }
    disk->free();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 10 failed, the first: " << failures.front();
}

// A stop while nothing can be written (the catalogs, and on the tmpfs the
// log too) ends with exit code 0: the failed writes are logged or dropped,
// never thrown out of a subsystem's stop.
TEST_P(FullDiskBackup, TheAgentStopsCleanlyWhileTheDataFolderIsFull) {
    ASSERT_NO_FATAL_FAILURE(backUpFirstTree(2));
    disk->leave(0);
    if (dynamic_cast<TmpfsDataFolder*>(disk.get())) {
        // What space the log file's last block had left is taken too: no line
        // the agent logs from now on finds room.
        std::ofstream log(agentLogPath(), std::ios::app);
        for (int i = 0; i < 65536 && log << std::string(63, '.') << '\n' && log.flush(); ++i) {
        }
    }
    // The monitor meets the full disk.
    for (int i = 0; i < 100; ++i)
        tree->file("full-" + std::to_string(i) + "/f", 10, Content::Compressible, static_cast<std::uint32_t>(i));
    std::this_thread::sleep_for(3s);
    running->stop(); // expects exit code 0
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskBackup, ::testing::Values(Disk::TmpfsWherePossible, Disk::WriteBudget),
                         diskName);

} // namespace
} // namespace zarv::test
