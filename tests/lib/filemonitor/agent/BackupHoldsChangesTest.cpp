// A backup started right after files changed holds every change: the agent's
// file monitor (real inotify, real catalog), backup and restore subsystems in
// this process, against the storage double. One tree of 30,000 files in 300
// folders is scanned and backed up once for the whole program; each case
// changes some of it, backs it up and restores the whole folder.

#include "../../fileprocessor/RestoreTestSupport.h"
#include "WaitUntil.h"

#include "filemonitor/FileMonitorSettings.h"

#include <atomic>
#include <chrono>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 100;
constexpr long kCreatedAt = 1500000000;

// The process-wide setting: the tree, its plan, the subsystems, one backup done.
struct Setting {
    Setting() : tree(CatalogTestProcess::folders->root() + "/monitored") {
        for (int folder = 0; folder < kFolders; ++folder)
            for (int file = 0; file < kFilesPerFolder; ++file)
                files.push_back(tree.file(relative(folder, file), "file " + std::to_string(file) + "\n"));
        for (const std::string& path : files)
            setTime(path, kCreatedAt);
        root = tree.path("data");
        BackupCatalogSeeder::PlanSettings settings = BackupCatalogSeeder::PlanSettings::named("watched");
        settings.includeRules = {root};
        plan = seed.addPlan(settings);

        CatalogTestProcess::application->addSubsystem(monitor.get());
        monitor->duplicate(); // the application holds it too
        monitor->initialize(*CatalogTestProcess::application);
        processor->initialize(*CatalogTestProcess::application);
        recovery->initialize(*CatalogTestProcess::application);
    }

    ~Setting() {
        processor->uninitialize();
        recovery->uninitialize();
        monitor->uninitialize();
    }

    static std::string relative(int folder, int file) {
        return "data/d" + std::to_string(folder) + "/f" + std::to_string(file);
    }

    BackupCatalogSeeder seed;
    FileTreeBuilder tree;
    std::vector<std::string> files; // folder by folder
    std::string root;
    std::string plan;
    Poco::AutoPtr<vrfm::FileManagementSubsystem> monitor{new vrfm::FileManagementSubsystem};
    Poco::AutoPtr<FileProcessorSubsystem> processor{new FileProcessorSubsystem};
    Poco::AutoPtr<RecoverySubsystem> recovery{new RecoverySubsystem};
};

class BackupHoldsChanges : public ::testing::Test, public RestoreWatch {
protected:
    static void SetUpTestSuite() {
        setting = new Setting;
        // The first backup takes the whole tree; a second one finds nothing.
        ASSERT_TRUE(backUp());
        ASSERT_TRUE(backUp());
    }

    static void TearDownTestSuite() {
        delete setting;
        setting = nullptr;
    }

    BackupHoldsChanges() { trace.attach(); }
    ~BackupHoldsChanges() override { vrfm::setFileMonitorSettings({}); }

    // Starts the plan's backup and waits for its job's end; whether it ended.
    static bool backUp() { return start() && waitForEnd(); }

    static bool start() { return setting->processor->startJob(setting->seed.identity, setting->plan); }

    static bool waitForEnd() {
        auto job = setting->processor->findJob(setting->seed.identity, setting->plan);
        return !job || job->waitForDone(300000);
    }

    static int versions() { return setting->seed.count("StoredFileVersion"); }

    // Every n-th file from the first: a few in each folder.
    static std::vector<std::string> everyNth(int n, int first = 0) {
        std::vector<std::string> chosen;
        for (std::size_t i = static_cast<std::size_t>(first); i < setting->files.size(); i += static_cast<std::size_t>(n))
            chosen.push_back(setting->files[i]);
        return chosen;
    }

    // A new whole second for each change of times in the program.
    static void changeTimes(const std::vector<std::string>& paths) {
        static long next = kCreatedAt + 1000;
        const long when = next++;
        for (const std::string& path : paths)
            setTime(path, when);
    }

    static void append(const std::vector<std::string>& paths) {
        for (const std::string& path : paths)
            std::ofstream(path, std::ios::app) << "appended\n";
    }

    // The whole folder restored into an empty destination equals the source,
    // content and modification times included.
    void expectRestoredAsOnDisk() {
        Poco::Data::Session s = setting->seed.session();
        data::FileInfo folder;
        ASSERT_TRUE(data::FileInfoStore(&s).getFileInfo(setting->root + "/", setting->plan, folder));
        static int restores = 0;
        const std::string destination =
            CatalogTestProcess::folders->root() + "/restored-" + std::to_string(++restores);
        std::filesystem::create_directories(destination);
        std::string jobID;
        ASSERT_TRUE(setting->recovery->startRecovery(setting->seed.identity, setting->seed.identity,
                                                     restoreListOf({folder.fileInfoGUID}, destination), jobID));
        EXPECT_EQ(backup::kJobCompleted, waitForRestore(jobID).status);
        const auto restored = describeTree(destination + "/data");
        const auto source = describeTree(setting->root);
        ASSERT_EQ(source.size(), restored.size());
        std::size_t differing = 0;
        for (const auto& [path, state] : source) {
            const auto found = restored.find(path);
            if (S_ISREG(state.mode) && (found == restored.end() || !(found->second == state)))
                ++differing;
        }
        EXPECT_EQ(0u, differing) << "files restored other than they are on disk";
        std::filesystem::remove_all(destination);
    }

    TraceCapture trace;
    static Setting* setting;
};

Setting* BackupHoldsChanges::setting = nullptr;

TEST_F(BackupHoldsChanges, TimeChangesAndAppendsMadeJustBeforeTheStartAreAllStored) {
    const int before = versions();
    changeTimes(everyNth(20)); // 1,500 files, five in each folder
    ASSERT_TRUE(backUp());
    EXPECT_EQ(before + 1500, versions());

    append(everyNth(60, 7)); // 500 other files
    ASSERT_TRUE(backUp());
    EXPECT_EQ(before + 2000, versions());
    // The sets are apart: one restore (30,000 files written) shows both as on disk.
    expectRestoredAsOnDisk();
}

TEST_F(BackupHoldsChanges, ChangesMadeWhileAJobRunsAreHeldByTheNextJob) {
    append(everyNth(20, 3));
    ASSERT_TRUE(start());
    // While that job runs: its files were taken before these changes.
    changeTimes(everyNth(20, 11));
    ASSERT_TRUE(waitForEnd());
    ASSERT_TRUE(backUp());
    expectRestoredAsOnDisk();
}

TEST_F(BackupHoldsChanges, AStreamOfChangesAfterTheStartDoesNotHoldTheJob) {
    vrfm::FileMonitorSettings settings;
    settings.queuedChangesWaitMs = 600000; // a job held by the stream would not end in time
    vrfm::setFileMonitorSettings(settings);
    changeTimes(everyNth(100, 5));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (long when = kCreatedAt + 500000; writing; ++when) {
            setTime(setting->files[17], when);
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const bool ended = start() && setting->processor->findJob(setting->seed.identity, setting->plan)->waitForDone(120000);
    writing = false;
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    EXPECT_EQ(0u, trace.countStartingWith("backup job: ")) << "no wait reached its limit";
    ASSERT_TRUE(backUp()); // takes the writer's last change too
    expectRestoredAsOnDisk();
}

} // namespace
} // namespace zarv::test
