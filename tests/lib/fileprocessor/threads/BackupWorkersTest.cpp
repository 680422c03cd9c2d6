// A backup job's workers and its writer share the job's connection, counters
// and announcements; also run under ThreadSanitizer.

#include "../filechunker/ChunkerTestSupport.h"

#include "fileprocessor/FileProcessor.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <atomic>
#include <mutex>
#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <thread>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;

class BackupWorkersTest : public ChunkerFixture {
protected:
    // The worker count is a stored setting, so it is written before a test builds its
    // FileProcessor.
    BackupWorkersTest() {
        EXPECT_TRUE(setUserRegistryWord(kBackupWorkersValue, 4));
        announced_ = getBackupNotificationCenter()->fileVersionStored.connect(
            [this](const VRIdentifier&, const data::FileInfo& file) {
                // Announcements can come from several workers at once, and std::set does not allow
                // concurrent inserts.
                std::lock_guard<std::mutex> lock(mutex_);
                stored.insert(file.fileInfoGUID);
            });
    }
    // A boost::signals2 connection does not disconnect when it is destroyed. The slot holds this,
    // so it has to go before mutex_ and stored do.
    ~BackupWorkersTest() override { announced_.disconnect(); }

    std::mutex mutex_;
    // Keyed by file, so its size is the number of different files announced, not the number of
    // announcements.
    std::set<std::string> stored;

private:
    boost::signals2::connection announced_;
};

TEST_F(BackupWorkersTest, FourWorkersStoreEveryFileOnceUnderItsOwnOrigins) {
    const std::string jobPlan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("P"));
    std::vector<data::FileInfo> files;
    // Four sizes take turns: 1, 71681, 143361 and 215041 bytes. File 5, for example, has 5 % 4 =
    // 1, so it gets 71681 bytes, and being odd it is incompressible. The index is also the
    // content's seed.
    for (std::uint32_t i = 0; i < 32; ++i)
        files.push_back(seed.addFile(jobPlan, tree.file("f" + std::to_string(i), (i % 4) * 70 * 1024 + 1,
                                                        i % 2 ? Content::Incompressible : Content::Mixed, i)));
    seed.createJob(jobPlan);
    std::atomic<int> accepted{0};
    IdleTask job;
    FileProcessor processor(seed.identity, jobPlan, &job);
    // Counts every send before passing it on. The count is atomic because the workers call the
    // sink at the same time.
    processor.setChunkSink([&](auto&&... arguments) {
        ++accepted;
        return defaultChunkSink()(arguments...);
    });
    processor.run();

    EXPECT_TRUE(hasEvent("Backup for P completed: 32 succeeded")) << ::testing::PrintToString(events());
    std::set<std::string> origins;
    // A set drops repeats: if two sends shared a signature, origins would hold fewer entries than
    // accepted counted.
    for (const RecordedRequest& put : requests("PUT"))
        origins.insert(put.header("X-Signature"));
    EXPECT_EQ(static_cast<std::size_t>(accepted.load()), origins.size());
    // Each send must have left exactly one row, with none lost or doubled between the workers and
    // the writer.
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
    // Guards both sets below, which the sink fills from whichever worker calls it.
    std::mutex mutex;
    std::set<std::thread::id> senders;
    std::set<std::string> origins;

    // Without accept every slice is passed on, since an empty std::function tests false. The
    // returned sink keeps a pointer to this object, which must therefore live until run() has
    // returned.
    ChunkSink sink(std::function<bool(const std::string& originID)> accept = {}) {
        return [this, accept](const VaultRingID& pool, const DHTID& chunkID, std::int32_t size,
                              std::int32_t copies, const UserID& owner, const std::string& originID,
                              const std::vector<std::string>& locations, std::istream& input) {
            {
                // Held only while the sets are filled. Holding it through accept and the upload
                // would make the workers send one after another.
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
    // For 12582917 bytes a slice is 1258291 + 1 = 1258292 bytes. Nine of them make 11324628, which
    // leaves 1258289 for the tenth. The added 1 keeps the division's remainder from needing an
    // eleventh slice.
    const auto slice = static_cast<std::int32_t>(size / 10 + 1);
    std::vector<std::int32_t> sizes(9, slice);
    sizes.push_back(static_cast<std::int32_t>(size - 9 * static_cast<std::uint64_t>(slice)));
    expectStoredChunks(file, Content::Mixed, 7, sizes);
    EXPECT_EQ(10u, seen.origins.size());
    // How many workers get a slice depends on scheduling, so more than one is all that can be
    // asked.
    EXPECT_GT(seen.senders.size(), 1u);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// One slice that fails (its upload refused, or the file rewritten in place
// while others are made) fails its file only: every slice of the version is
// released, nothing stays at status 1, and the small files are stored.
TEST_F(BackupWorkersTest, AFailingSliceFailsItsFileOnly) {
    struct Case {
        const char* name;
        bool refuse; // else rewrite
        const char* summary;
    };
    const Case cases[] = {
        {"refused", true, "Backup for refused completed: 6 succeeded 1 failed"},
        {"rewritten", false, "Backup for rewritten completed: 6 succeeded 1 unable to lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobPlan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named(c.name));
        const std::string folder = std::string(c.name) + "/";
        const data::FileInfo large =
            seed.addFile(jobPlan, tree.file(folder + "large", 12 * 1048576, Content::Incompressible, 3));
        // The seeds are 0 to 5 in the first case and 100 to 105 in the second, so the small files
        // of the two cases differ in content.
        for (std::uint32_t i = 0; i < 6; ++i)
            seed.addFile(jobPlan, tree.file(folder + "small" + std::to_string(i), 1000, Content::Mixed,
                                            c.refuse ? i : i + 100));
        seed.createJob(jobPlan);
        // Both cases use the same catalog and service, so the counts are compared with what was
        // there before this run.
        const std::size_t chunksBefore = seed.service->chunkCount();
        const int rowsBefore = seed.count("ChunkInfo");
        IdleTask job;
        FileProcessor processor(seed.identity, jobPlan, &job);
        SlicesSeen seen;
        const std::string ofLarge = large.fileInfoGUID + ".";
        processor.setChunkSink(seen.sink([&](const std::string& originID) {
            // The prefix test comes first: it lets the small files' chunks through and ensures
            // there is a dot for rfind to find. Comparing from the last dot on matches ".5" but
            // not ".15".
            if (originID.rfind(ofLarge, 0) != 0 || originID.substr(originID.rfind('.')) != ".5")
                return true;
            if (c.refuse)
                return false;
            // Another program writing without a lock, over slices not read yet.
            const std::string other = FileTreeBuilder::contentAt(Content::Incompressible, 4, 0, 4 * 1048576);
            const int fd = ::open(large.sourcePath.c_str(), O_WRONLY | O_CLOEXEC);
            // Overwrites bytes 8 MiB to 12 MiB, the last third, and leaves the length as it was.
            // With slices of 1258292 bytes the first byte changed, 8388608, lies in the seventh.
            // The slice being sent is still accepted below, so only the changed content can fail
            // the file.
            EXPECT_EQ(static_cast<ssize_t>(other.size()), ::pwrite(fd, other.data(), other.size(), 8 * 1048576));
            ::close(fd);
            return true;
        }));
        processor.run();

        EXPECT_TRUE(hasEvent(c.summary)) << ::testing::PrintToString(events());
        EXPECT_TRUE(seed.catalog->versions(large).empty());
        EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
        // One row and one stored chunk for each small file of 1000 bytes. Slices of the large file
        // that were already uploaded must be gone from both the catalog and the service.
        EXPECT_EQ(rowsBefore + 6, seed.count("ChunkInfo"));
        EXPECT_EQ(chunksBefore + 6, seed.service->chunkCount());
        // The failed file stays marked as changed, as it has no stored version.
        EXPECT_TRUE(seed.reread(large).hasChanged);
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

} // namespace
} // namespace zarv::test
