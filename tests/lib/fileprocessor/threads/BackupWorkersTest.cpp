// A backup job's workers and its writer share the job's connection, counters
// and announcements; also run under ThreadSanitizer.

#include "../filechunker/ChunkerTestSupport.h"

#include "fileprocessor/FileProcessor.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <atomic>
#include <mutex>
#include <set>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;

class BackupWorkersTest : public ChunkerFixture {
protected:
    BackupWorkersTest() {
        EXPECT_TRUE(setUserRegistryWord(kBackupWorkersValue, 4));
        announced_ = getBackupNotificationCenter()->fileVersionStored.connect(
            [this](const VRIdentifier&, const data::FileInfo& file) {
                std::lock_guard<std::mutex> lock(mutex_);
                stored.insert(file.fileInfoGUID);
            });
    }
    ~BackupWorkersTest() override { announced_.disconnect(); }

    std::mutex mutex_;
    std::set<std::string> stored;

private:
    boost::signals2::connection announced_;
};

TEST_F(BackupWorkersTest, FourWorkersStoreEveryFileOnceUnderItsOwnOrigins) {
    const std::string jobPlan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("P"));
    std::vector<data::FileInfo> files;
    for (std::uint32_t i = 0; i < 32; ++i)
        files.push_back(seed.addFile(jobPlan, tree.file("f" + std::to_string(i), (i % 4) * 70 * 1024 + 1,
                                                        i % 2 ? Content::Incompressible : Content::Mixed, i)));
    seed.createJob(jobPlan);
    std::atomic<int> accepted{0};
    IdleTask job;
    FileProcessor processor(seed.identity, jobPlan, &job);
    processor.setChunkSink([&](auto&&... arguments) {
        ++accepted;
        return defaultChunkSink()(arguments...);
    });
    processor.run();

    EXPECT_TRUE(hasEvent("Backup for P completed: 32 succeeded")) << ::testing::PrintToString(events());
    std::set<std::string> origins;
    for (const RecordedRequest& put : requests("PUT"))
        origins.insert(put.header("X-Signature"));
    EXPECT_EQ(static_cast<std::size_t>(accepted.load()), origins.size());
    EXPECT_EQ(seed.count("ChunkInfo"), accepted.load());
    for (const data::FileInfo& file : files) {
        const auto versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size()) << file.sourcePath;
        EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.front().status);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(files.size(), stored.size());
    EXPECT_TRUE(temporaryFolderEmpty());
}

} // namespace
} // namespace zarv::test
