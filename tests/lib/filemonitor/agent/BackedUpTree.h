#pragma once

// The agent's file monitor (real inotify, real catalog), backup and restore
// subsystems in this process, against the storage double: one tree of
// folders of files, scanned and backed up once for the whole program; each
// case changes some of it, backs it up and restores the whole folder.

#include "../../fileprocessor/RestoreTestSupport.h"
#include "WaitUntil.h"

#include "filemonitor/FileMonitorSettings.h"

#include <mutex>

namespace zarv::test {

constexpr long kCreatedAt = 1500000000;

// Folders named prefix0, prefix1, ... below the tree's "data", each holding
// the files f0, f1, ...
struct FolderRun {
    std::string prefix;
    int folders = 0;
    int filesPerFolder = 0;
};

// The process-wide setting: the tree, its plan, the subsystems.
struct BackedUpTreeSetting {
    explicit BackedUpTreeSetting(const std::vector<FolderRun>& runs)
        : tree(CatalogTestProcess::folders->root() + "/monitored") {
        for (const FolderRun& run : runs)
            for (int folder = 0; folder < run.folders; ++folder)
                for (int file = 0; file < run.filesPerFolder; ++file)
                    files.push_back(tree.file("data/" + run.prefix + std::to_string(folder) + "/f" +
                                                  std::to_string(file),
                                              "file " + std::to_string(file) + "\n"));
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

    ~BackedUpTreeSetting() {
        processor->uninitialize();
        recovery->uninitialize();
        monitor->uninitialize();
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

class BackedUpTreeTest : public ::testing::Test, public RestoreWatch {
public:
    // Ends the setting after the program's last suite, before the catalog process.
    struct End : ::testing::Environment {
        void TearDown() override {
            delete setting;
            setting = nullptr;
        }
    };

protected:
    // Builds the tree once for every suite of the program; the first backup
    // takes it whole, a second one finds nothing.
    static void setUpTree(const std::vector<FolderRun>& runs) {
        if (setting)
            return;
        setting = new BackedUpTreeSetting(runs);
        ASSERT_TRUE(backUp());
        ASSERT_TRUE(backUp());
    }

    BackedUpTreeTest() {
        trace.attach();
        statusConnection_ = getBackupNotificationCenter()->backupJobStatusChanged.connect(
            [this](const VRIdentifier&, const backup::BackupJobStatus& status) {
                std::lock_guard<std::mutex> lock(statusMutex_);
                lastStatus_ = status.status;
            });
    }
    ~BackedUpTreeTest() override {
        statusConnection_.disconnect();
        vrfm::setFileMonitorSettings({});
    }

    // Starts the plan's backup and waits for its job's end; whether it ended.
    static bool backUp() { return start() && waitForEnd(); }

    static bool start() { return setting->processor->startJob(setting->seed.identity, setting->plan); }

    static bool waitForEnd() {
        auto job = setting->processor->findJob(setting->seed.identity, setting->plan);
        return !job || job->waitForDone(300000);
    }

    // The status the plan's job published last (-1: none yet).
    std::int32_t lastJobStatus() {
        std::lock_guard<std::mutex> lock(statusMutex_);
        return lastStatus_;
    }

    static int versions() { return setting->seed.count("StoredFileVersion"); }

    // Every n-th file from the first: a few in each folder.
    static std::vector<std::string> everyNth(std::size_t n, std::size_t first = 0) {
        std::vector<std::string> chosen;
        for (std::size_t i = first; i < setting->files.size(); i += n)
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
    inline static BackedUpTreeSetting* setting = nullptr;

private:
    std::mutex statusMutex_;
    std::int32_t lastStatus_ = -1;
    boost::signals2::connection statusConnection_;
};

inline ::testing::Environment* const backedUpTreeEnd =
    ::testing::AddGlobalTestEnvironment(new BackedUpTreeTest::End);

} // namespace zarv::test
