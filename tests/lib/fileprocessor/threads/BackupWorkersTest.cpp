// A backup job's workers and its writer share the job's connection, counters
// and announcements; also run under ThreadSanitizer.

#include "../filechunker/ChunkerTestSupport.h"

#include "fileprocessor/FileProcessor.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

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

// A large file's slices, sent by whichever worker made them.
struct SlicesSeen {
    std::mutex mutex;
    std::set<std::thread::id> senders;
    std::set<std::string> origins;

    ChunkSink sink(std::function<bool(const std::string& originID)> accept = {}) {
        return [this, accept](const VaultRingID& pool, const DHTID& chunkID, std::int32_t size,
                              std::int32_t copies, const UserID& owner, const std::string& originID,
                              const std::vector<std::string>& locations, std::istream& input) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                senders.insert(std::this_thread::get_id());
                origins.insert(originID);
            }
            if (accept && !accept(originID))
                return false;
            return defaultChunkSink()(pool, chunkID, size, copies, owner, originID, locations, input);
        };
    }
};

// The only file of the job: the three other workers make its slices with its
// owner, and its rows are the ones one thread would record, in the file's order.
TEST_F(BackupWorkersTest, ALargeFilesSlicesAreMadeBySeveralWorkersAndRecordedInOrder) {
    const std::string jobPlan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("P"));
    const std::uint64_t size = 12 * 1048576 + 5;
    const data::FileInfo file = seed.addFile(jobPlan, tree.file("large", size, Content::Mixed, 7));
    seed.createJob(jobPlan);
    IdleTask job;
    FileProcessor processor(seed.identity, jobPlan, &job);
    SlicesSeen seen;
    processor.setChunkSink(seen.sink());
    processor.run();

    EXPECT_TRUE(hasEvent("Backup for P completed: 1 succeeded")) << ::testing::PrintToString(events());
    const auto slice = static_cast<std::int32_t>(size / 10 + 1);
    std::vector<std::int32_t> sizes(9, slice);
    sizes.push_back(static_cast<std::int32_t>(size - 9 * static_cast<std::uint64_t>(slice)));
    expectStoredChunks(file, Content::Mixed, 7, sizes);
    EXPECT_EQ(10u, seen.origins.size());
    EXPECT_GT(seen.senders.size(), 1u);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// One refused slice fails its file only: every slice of the version is
// released, nothing stays at status 1, and the small files are stored.
TEST_F(BackupWorkersTest, ARefusedSliceFailsItsFileOnly) {
    const std::string jobPlan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("P"));
    const data::FileInfo large = seed.addFile(jobPlan, tree.file("large", 12 * 1048576, Content::Incompressible, 3));
    for (std::uint32_t i = 0; i < 6; ++i)
        seed.addFile(jobPlan, tree.file("small" + std::to_string(i), 1000, Content::Mixed, i));
    seed.createJob(jobPlan);
    IdleTask job;
    FileProcessor processor(seed.identity, jobPlan, &job);
    SlicesSeen seen;
    const std::string refused = large.fileInfoGUID + ".";
    processor.setChunkSink(seen.sink([&](const std::string& originID) {
        return originID.rfind(refused, 0) != 0 || originID.substr(originID.rfind('.')) != ".5";
    }));
    processor.run();

    EXPECT_TRUE(hasEvent("Backup for P completed: 6 succeeded 1 failed")) << ::testing::PrintToString(events());
    EXPECT_TRUE(seed.catalog->versions(large).empty());
    EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
    EXPECT_EQ(6, seed.count("ChunkInfo"));
    EXPECT_EQ(6u, seed.service->chunkCount());
    EXPECT_TRUE(temporaryFolderEmpty());
}

} // namespace
} // namespace zarv::test
