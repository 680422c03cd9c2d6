// Restores with several workers: what one worker restores, counts and
// reports, whatever the order; a bad chunk fails only its file; a cancel
// reaches every worker. Also run under ThreadSanitizer (with fewer files).

#include "../RestoreTestSupport.h"

#include "fileprocessor/RecoveryManager.h"
#include "utils/RegistrySettings.h"
#include "utils/WorkerThreads.h"

#include <algorithm>
#include <atomic>

namespace zarv::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kManyFiles = 400; // the sanitizer's build is many times slower
#else
constexpr int kManyFiles = 5000;
#endif
constexpr int kFewFiles = 300;
constexpr std::size_t kWorkers = 4;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

class RestoreWorkersTest : public RestoreFixture {
protected:
    ~RestoreWorkersTest() override { deleteUserRegistryValue("", kBackupWorkersValue); }

    static void useWorkers(std::size_t count) {
        ASSERT_TRUE(setUserRegistryWord(kBackupWorkersValue, static_cast<std::uint16_t>(count)));
        ASSERT_EQ(std::min(count, backupWorkerCount()), backupWorkerCount());
    }

    // `files` small files in folders of 100 (each folder with its own mode
    // and time), and two files of several chunks; backed up. Its root.
    std::string backUpTree(int files) {
        const std::string root = tree.folder("data");
        for (int i = 0; i < files; ++i)
            tree.file("data/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                      "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 700), 'x') + "\n");
        tree.file("data/big/three MiB", 3 * kMiB + 1, FileTreeBuilder::Content::Mixed, 5);
        tree.file("data/big/two MiB", 2 * kMiB + 7, FileTreeBuilder::Content::Incompressible, 6);
        for (int folder = 0; folder * 100 < files; ++folder) {
            const std::string path = tree.path("data/d" + std::to_string(folder));
            ::chmod(path.c_str(), folder % 2 == 0 ? 0750 : 0700);
            setTime(path, 946684800 + folder * 86400);
        }
        folderRow = addTree(plan, root);
        EXPECT_TRUE(backUp(plan));
        return root;
    }

    // The events written while `run` ran.
    template <class Run>
    std::vector<std::string> eventsOf(Run&& run) {
        const std::size_t before = events().size();
        run();
        const std::vector<std::string> all = events();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    // The per-file events with the destination taken out, sorted (their order
    // follows the workers), and the summary last.
    static std::vector<std::string> comparable(std::vector<std::string> events, const std::string& destination) {
        for (std::string& text : events)
            for (std::size_t at; (at = text.find(destination)) != std::string::npos;)
                text.replace(at, destination.size(), "<destination>");
        std::sort(events.begin(), events.end() - (events.empty() ? 0 : 1));
        return events;
    }

    // The folder-row restore of the whole tree into destination.
    backup::RestoreJobStatus restoreTree(const std::string& destination, bool overwrite = false) {
        return restore(restoreListOf({folderRow.fileInfoGUID}, destination, overwrite));
    }

    data::FileInfo folderRow;
};

TEST_F(RestoreWorkersTest, SeveralWorkersRestoreATreeAsOneWorkerDoesWithTheSameSummaryAndEvents) {
    const std::string root = backUpTree(kManyFiles);
    // Downloads at once through the network session pool.
    std::atomic<int> downloading{0}, mostAtOnce{0};
    recovery->setChunkSource([&](const VaultRingID& pool, const data::ChunkInfo& chunk, const UserID& owner,
                                 const std::string& origin, std::ostream& out, const StreamProgress& progress) {
        const int now = ++downloading;
        for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        const bool received = defaultRestoreChunkSource()(pool, chunk, owner, origin, out, progress);
        --downloading;
        return received;
    });
    std::map<std::size_t, std::vector<std::string>> firstRun, secondRun;
    std::map<std::size_t, std::string> destinations;
    for (const std::size_t workers : {std::size_t{1}, kWorkers}) {
        SCOPED_TRACE(workers);
        useWorkers(workers);
        const std::string destination = restoreFolder(std::to_string(workers));
        destinations[workers] = destination;
        firstRun[workers] = comparable(
            eventsOf([&] { EXPECT_EQ(backup::kJobCompleted, restoreTree(destination).status); }), destination);
        expectSameTree(root, destination + "/data");
        EXPECT_TRUE(noTemporaryLeft(destination));
        // Again without overwrite: every file reports that it exists.
        secondRun[workers] = comparable(
            eventsOf([&] { EXPECT_EQ(backup::kJobCompleted, restoreTree(destination).status); }), destination);
    }
    EXPECT_EQ(firstRun[1], firstRun[kWorkers]);
    EXPECT_EQ(secondRun[1], secondRun[kWorkers]);
    EXPECT_EQ(std::vector<std::string>{"Restore operation complete: " + std::to_string(kManyFiles + 2) +
                                       " files restored"},
              firstRun[kWorkers]);
    ASSERT_EQ(static_cast<std::size_t>(kManyFiles + 3), secondRun[kWorkers].size());
    EXPECT_EQ("Restore operation complete: 0 files restored " + std::to_string(kManyFiles + 2) +
                  " files not overwritten",
              secondRun[kWorkers].back());
    EXPECT_EQ(describeTree(destinations[1]), describeTree(destinations[kWorkers]));
    // The workers' downloads overlapped, through the network session pool.
    EXPECT_GT(mostAtOnce.load(), 1);
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(2 * kWorkers)); // a file's next chunk is fetched ahead
}

TEST_F(RestoreWorkersTest, ACorruptOrMissingChunkFailsOnlyItsFileWhileTheOthersRestore) {
    const std::string root = backUpTree(kFewFiles);
    const auto firstChunkOf = [&](const std::string& relative) {
        Poco::Data::Session s = seed.session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(tree.path(relative), plan, info);
        return seed.catalog->chunks(seed.catalog->versions(info).back()).front().dataGUID.str();
    };
    ASSERT_TRUE(seed.service->corruptChunk(seed.identity.vaultringID, firstChunkOf("data/big/three MiB"), 0));
    ASSERT_TRUE(seed.service->dropChunk(seed.identity.vaultringID, firstChunkOf("data/d1/f150"), 0));
    useWorkers(kWorkers);
    const std::string destination = restoreFolder("faults");
    EXPECT_EQ(backup::kJobCompleted, restoreTree(destination).status);
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination +
                         "/data/big/three MiB - contents do not match expected result"));
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/data/d1/f150 - unable to data block"));
    EXPECT_TRUE(hasEvent("Restore operation complete: " + std::to_string(kFewFiles) +
                         " files restored 1 files failed due to missing data 1 files failed due to data error"))
        << ::testing::PrintToString(events());
    EXPECT_TRUE(noTemporaryLeft(destination));
    std::vector<std::string> expected = entriesBelow(root);
    expected.erase(std::remove(expected.begin(), expected.end(), "big/three MiB"), expected.end());
    expected.erase(std::remove(expected.begin(), expected.end(), "d1/f150"), expected.end());
    EXPECT_EQ(expected, entriesBelow(destination + "/data"));
    for (const std::string& entry : expected)
        expectSameEntry(root + "/" + entry, destination + "/data/" + entry);
}

// A body longer than its chunk can be stored as is cut off where it passes
// that size: a hostile or broken service cannot fill the memory of a chunk
// fetched ahead. The file fails as corrupt; the others restore.
TEST_F(RestoreWorkersTest, AChunkBodyLongerThanItsChunkCanBeIsCutOffAndFailsOnlyItsFile) {
    const std::string root = backUpTree(kFewFiles);
    std::atomic<std::uint64_t> mostAccepted{0};
    recovery->setChunkSource([&](const VaultRingID& pool, const data::ChunkInfo& chunk, const UserID& owner,
                                 const std::string& origin, std::ostream& out, const StreamProgress& progress) {
        const bool received = defaultRestoreChunkSource()(pool, chunk, owner, origin, out, progress);
        if (chunk.ordinal != 2 || chunk.size != static_cast<std::int32_t>(kMiB))
            return received;
        // The second chunk of a big file: 64 MiB of garbage after the body.
        const std::string garbage(kMiB, 'g');
        std::uint64_t accepted = 0;
        for (int i = 0; i < 64 && out.write(garbage.data(), static_cast<std::streamsize>(garbage.size())); ++i)
            accepted += garbage.size();
        for (std::uint64_t most = mostAccepted; accepted > most && !mostAccepted.compare_exchange_weak(most, accepted);) {
        }
        return received;
    });
    useWorkers(kWorkers);
    const std::string destination = restoreFolder("too long");
    EXPECT_EQ(backup::kJobCompleted, restoreTree(destination).status);
    // Either streamed into the decryptor (which stops at the end of the zlib
    // stream) or fetched ahead into a buffer that refuses what no chunk holds.
    EXPECT_LT(mostAccepted.load(), 2 * kMiB);
    for (const char* file : {"three MiB", "two MiB"})
        EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/data/big/" + file +
                             " - contents do not match expected result"))
            << ::testing::PrintToString(events());
    EXPECT_TRUE(hasEvent("Restore operation complete: " + std::to_string(kFewFiles) +
                         " files restored 2 files failed due to data error"))
        << ::testing::PrintToString(events());
    EXPECT_TRUE(noTemporaryLeft(destination));
    EXPECT_FALSE(std::filesystem::exists(destination + "/data/big/three MiB"));
}

TEST_F(RestoreWorkersTest, ACancelReachesEveryWorkerAndLeavesNoTemporaryFileAndTheFoldersFinished) {
    const std::string root = backUpTree(kFewFiles);
    useWorkers(kWorkers);
    const std::string destination = restoreFolder("cancel");
    std::string jobID;
    std::atomic<int> downloads{0};
    recovery->setChunkSource([&](const VaultRingID& pool, const data::ChunkInfo& chunk, const UserID& owner,
                                 const std::string& origin, std::ostream& out, const StreamProgress& progress) {
        if (++downloads == kFewFiles / 3)
            recovery->cancelRecovery(seed.identity, jobID);
        return defaultRestoreChunkSource()(pool, chunk, owner, origin, out, progress);
    });
    ASSERT_TRUE(recovery->startRecovery(seed.identity, seed.identity,
                                        restoreListOf({folderRow.fileInfoGUID}, destination), jobID));
    EXPECT_EQ(backup::kJobCancelled, waitForRestore(jobID).status);
    // Only the files in work when the cancel came were finished.
    EXPECT_LT(downloads.load(), kFewFiles / 3 + static_cast<int>(2 * kWorkers) + 4);
    EXPECT_TRUE(noTemporaryLeft(destination));
    int restored = 0;
    for (const std::string& entry : entriesBelow(destination + "/data")) {
        expectSameEntry(root + "/" + entry, destination + "/data/" + entry);
        struct stat info {};
        ASSERT_EQ(0, ::lstat((destination + "/data/" + entry).c_str(), &info));
        restored += S_ISREG(info.st_mode) ? 1 : 0;
    }
    EXPECT_GT(restored, 0);
    EXPECT_LT(restored, kFewFiles);
    EXPECT_TRUE(hasEvent("Restore operation canceled: " + std::to_string(restored) + " files restored"))
        << ::testing::PrintToString(events());
    // Every folder the run made has its mode and time, the ones it never
    // reached files for too.
    for (int folder = 0; folder * 100 < kFewFiles; ++folder) {
        const std::string relative = "data/d" + std::to_string(folder);
        struct stat original {}, made {};
        ASSERT_EQ(0, ::stat(tree.path(relative).c_str(), &original));
        ASSERT_EQ(0, ::stat((destination + "/" + relative).c_str(), &made)) << relative;
        EXPECT_EQ(original.st_mode, made.st_mode) << relative;
        EXPECT_EQ(original.st_mtim.tv_sec, made.st_mtim.tv_sec) << relative;
    }
}

// The budget lends buffers while those held fit it, reuses those given back,
// and drops kept ones to make room for a larger one.
TEST(RestoreFetchBudgetTest, LendsWithinItsBudgetAndReusesWhatIsGivenBack) {
    RestoreFetchBudget budget(10 * kMiB);
    std::shared_ptr<std::string> first = budget.take(4 * kMiB);
    std::shared_ptr<std::string> second = budget.take(4 * kMiB);
    ASSERT_TRUE(first && second);
    EXPECT_GE(first->capacity(), 4 * kMiB);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(nullptr, budget.take(4 * kMiB)); // 12 MiB would pass the budget
    const std::size_t held = budget.held();
    EXPECT_LE(held, 10 * kMiB);
    first->assign(3 * kMiB, 'x');
    const char* const bytes = first->data();
    first.reset();
    std::shared_ptr<std::string> again = budget.take(2 * kMiB); // the one given back, emptied
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes, again->data());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(held, budget.held());
    again.reset();
    second.reset();
    // Larger than any kept: the kept ones make room.
    std::shared_ptr<std::string> large = budget.take(9 * kMiB);
    ASSERT_TRUE(large);
    EXPECT_LE(budget.held(), 10 * kMiB);
    EXPECT_EQ(nullptr, budget.take(2 * kMiB));
}

TEST(RestoreFetchBudgetTest, ThreadsTakingAtOnceNeverHoldMoreThanTheBudget) {
    constexpr std::size_t kBudget = 8 * kMiB;
    RestoreFetchBudget budget(kBudget);
    std::atomic<bool> overBudget{false};
    std::atomic<int> lent{0};
    {
        WorkerThreads threads(kWorkers);
        for (std::size_t t = 0; t < kWorkers; ++t)
            threads.post([&, t] {
                for (int i = 0; i < 200; ++i) {
                    const std::size_t size = (1 + (t + static_cast<std::size_t>(i)) % 3) * kMiB;
                    if (std::shared_ptr<std::string> buffer = budget.take(size)) {
                        ++lent;
                        buffer->assign(size / 2, 'b');
                    }
                    if (budget.held() > kBudget)
                        overBudget = true;
                }
            });
    }
    EXPECT_FALSE(overBudget.load());
    EXPECT_GT(lent.load(), 0);
}

} // namespace
} // namespace zarv::test
