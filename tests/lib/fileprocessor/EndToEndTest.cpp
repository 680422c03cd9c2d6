// The proof end to end: the agent's own set-up (LibraryCore with the backup
// initializer: its subsystems, start-up and stop as the agent program runs
// them) in private folders, against the storage-service double as its own
// program on an on-disk folder over real HTTP. Plans are backed up with
// FileProcessorSubsystem::startJob and restored through RecoverySubsystem.

#include "RestoreTestSupport.h"
#include "StorageDoubleProgram.h"

#include "agent/BackupInitializer.h"
#include "agent/LibraryCore.h"
#include "utils/Folders.h"

#include <Poco/Util/Application.h>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

// The agent program's start-up and stop sequence inside the test process.
class AgentUnderTest : public Poco::Util::Application {
public:
    AgentUnderTest()
        : core_("backup", getLogPath(getDataPath()),
                {boost::shared_ptr<LibraryInitializer>(new BackupInitializer(*this))}) {}
    ~AgentUnderTest() override = default;

    void start() {
        init(ArgVec{std::filesystem::read_symlink("/proc/self/exe").string()});
        core_.initialize(*this);
        Poco::Util::Application::initialize(*this);
        core_.postInitialize(*this);
    }

    void stop() {
        core_.shutdown();
        Poco::Util::Application::uninitialize();
    }

private:
    LibraryCore core_;
};

// The process may hold one application: the catalog tests' one gives way.
struct WithoutCatalogTestApplication {
    WithoutCatalogTestApplication() { CatalogTestProcess::application.reset(); }
};

// Each case runs the agent's whole life, start-up to stop, inside the test
// process; the stop ends the shared timer for the rest of the process, as it
// does in the agent. So every case runs in a process of its own (DISABLED_
// here, registered in CMakeLists.txt).
class EndToEndTest : public ::testing::TestWithParam<data::BackupPlan::SharingPolicy>,
                     private WithoutCatalogTestApplication {
protected:
    EndToEndTest() {
        pool = storage.start({"e2e:secret"}).front();
        agent.start();
        seed = std::make_unique<BackupCatalogSeeder>(pool);
        watch = std::make_unique<RestoreWatch>();
        if (GetParam() == data::BackupPlan::kUserKey) {
            std::vector<unsigned char> userKey(32);
            for (std::size_t i = 0; i < userKey.size(); ++i)
                userKey[i] = static_cast<unsigned char>(i * 7 + 1);
            seed->storeUserKey(userKey);
        }
        plan = seed->addPlan(BackupCatalogSeeder::PlanSettings::named("e2e", 100, GetParam()));
    }

    ~EndToEndTest() override {
        watch.reset();
        seed.reset();
        agent.stop();
        storage.stop();
    }

    // The hard tree with the large files either side of 10 MiB and a path of
    // about 3,000 bytes, recorded and backed up once.
    void backUpTree() {
        root = buildHardTree(tree);
        tree.file("data/ten MiB", 10 * kMiB, Content::Mixed, 6);
        tree.file("data/sub/above ten MiB", 10 * kMiB + 1, Content::Incompressible, 7);
        std::string deep = "data/deep";
        for (int i = 0; i < 12; ++i)
            deep += "/" + std::string(250, static_cast<char>('a' + i));
        ASSERT_GT(tree.file(deep + "/file", kMiB + 1, Content::Mixed, 9).size(), 2900u);
        setTime(tree.path(deep + "/file"), 1000000000);
        // A file written in the second a job reads it stays marked for the next job.
        const std::time_t older = std::time(nullptr) - 100;
        for (const std::string& entry : entriesBelow(root)) {
            struct stat info {};
            if (::lstat((root + "/" + entry).c_str(), &info) == 0 && info.st_mtime > older)
                setTime(root + "/" + entry, older);
        }
        folderRow = seed->addTree(plan, root);
        getBackupNotificationCenter()->backupPlanCreated(seed->identity, plan);
        backUp();
    }

    void backUp() {
        auto& processor = agent.getSubsystem<FileProcessorSubsystem>();
        ASSERT_TRUE(processor.startJob(seed->identity, plan));
        auto job = processor.findJob(seed->identity, plan);
        ASSERT_TRUE(job);
        ASSERT_TRUE(job->waitForDone(300000));
        EXPECT_EQ(backup::kJobCompleted, watch->backupStatuses.back());
    }

    // Marks the rows of the entries changed, as the file monitor does.
    void markChanged(const std::vector<std::string>& relatives) {
        for (const std::string& relative : relatives) {
            data::FileInfo file = row(relative);
            file.hasChanged = true;
            seed->save(file);
        }
    }

    data::FileInfo row(const std::string& relative) {
        Poco::Data::Session s = seed->session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(tree.path(relative), plan, info);
        EXPECT_TRUE(info.isValid()) << relative;
        return info;
    }

    backup::RestoreJobStatus restore(const RestoreRequest& request) {
        std::string jobID;
        EXPECT_TRUE(agent.getSubsystem<RecoverySubsystem>().startRecovery(seed->identity, seed->identity, request,
                                                                          jobID));
        return watch->waitForRestore(jobID);
    }

    backup::RestoreJobStatus restoreAsOf(std::time_t moment, const std::string& destination) {
        PointInTimeRestoreRequest request;
        request.fileInfoGUID = folderRow.fileInfoGUID;
        request.destinationDirectory = destination;
        request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(moment));
        std::string jobID;
        EXPECT_TRUE(agent.getSubsystem<RecoverySubsystem>().startPointInTimeRecovery(seed->identity, request, jobID));
        return watch->waitForRestore(jobID);
    }

    static std::string folder(const std::string& name) {
        const std::string path = CatalogTestProcess::folders->root() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }

    // The whole tree restored into an empty folder matches the original.
    void expectWholeTreeRestored(const std::string& name) {
        const std::string destination = folder(name);
        EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, destination)).status);
        expectSameTree(root, destination + "/data");
    }

    StorageDoubleProgram storage{CatalogTestProcess::folders->root() + "/storage", StorageDoubleProgram::freePort()};
    AgentUnderTest agent;
    VaultRingID pool;
    std::unique_ptr<BackupCatalogSeeder> seed;
    std::unique_ptr<RestoreWatch> watch;
    std::string plan;
    FileTreeBuilder tree{CatalogTestProcess::folders->root() + "/tree"};
    std::string root;
    data::FileInfo folderRow;
};

TEST_P(EndToEndTest, DISABLED_TheTreeComesBackWholeAndOneFileUnderANewName) {
    backUpTree();
    expectWholeTreeRestored("all");
    EXPECT_TRUE(seed->hasEvent("Restore operation complete: 14 files restored"))
        << ::testing::PrintToString(seed->events());

    const std::string destination = folder("named");
    RestoreRequest request = restoreListOf({row("data/empty").fileInfoGUID}, destination);
    request.fileList.push_back({row("data/sub/above ten MiB").fileInfoGUID, 0, "renamed"});
    request.skipFiles.push_back(row("data/empty").fileInfoGUID);
    EXPECT_EQ(backup::kJobCompleted, restore(request).status);
    EXPECT_EQ(std::vector<std::string>{"renamed"}, entriesBelow(destination));
    expectSameEntry(tree.path("data/sub/above ten MiB"), destination + "/renamed");
}

TEST_P(EndToEndTest, DISABLED_DeletedFilesComeBackInPlaceAfterTheirDeletionWasBackedUp) {
    backUpTree();
    const std::string before = folder("before");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, before)).status);
    std::filesystem::remove_all(root);
    markChanged({"data/empty", "data/ten MiB", "data/sub/run.sh", "data/relative link"});
    backUp();
    EXPECT_EQ(4, seed->count("StoredFileVersion WHERE status = 3")); // the deletions

    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, "")).status);
    expectSameTree(before + "/data", root);
}

TEST_P(EndToEndTest, DISABLED_APointInTimeRestoreTakesTheVersionsOfTheMoment) {
    root = buildHardTree(tree);
    for (const std::string& entry : entriesBelow(root))
        setTime(root + "/" + entry, 1500000000);
    folderRow = seed->addTree(plan, root);
    getBackupNotificationCenter()->backupPlanCreated(seed->identity, plan);
    backUp();
    const std::string before = folder("before");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, before)).status);
    expectSameTree(root, before + "/data");

    tree.file("data/sub/secret", "changed\n");
    setTime(tree.path("data/sub/secret"), 1600000000);
    std::filesystem::remove(tree.path("data/sub/run.sh"));
    markChanged({"data/sub/secret", "data/sub/run.sh"});
    backUp();

    const std::string asOf = folder("as-of");
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(1550000000, asOf).status);
    std::filesystem::remove(before + "/data/empty folder"); // as of a moment only stored versions count
    expectSameTree(before + "/data", asOf + "/data");

    EXPECT_EQ(backup::kJobFailed, restoreAsOf(1400000000, folder("too-early")).status);
    EXPECT_TRUE(seed->hasEvent("Restore operation complete: no files to restore at given date."));
}

TEST_P(EndToEndTest, DISABLED_ARestartedDoubleProgramServesTheSameBytes) {
    backUpTree();
    storage.stop();
    storage.start();
    expectWholeTreeRestored("after-restart");
}

INSTANTIATE_TEST_SUITE_P(Keys, EndToEndTest,
                         ::testing::Values(data::BackupPlan::kPoolKey, data::BackupPlan::kUserKey),
                         [](const auto& info) { return info.param == data::BackupPlan::kPoolKey ? "PoolKey" : "UserKey"; });

} // namespace
} // namespace zarv::test
