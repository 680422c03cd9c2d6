#include "RestoreTestSupport.h"

#include "datastore/ChunkInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "fileprocessor/FileProcessor.h"
#include "platform/TickCount.h"
#include "utils/RegistrySettings.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kFileSize = 2 * FileTreeBuilder::kMiB + 10; // three chunks
constexpr std::time_t kMoments[] = {1500000000, 1550000000, 1600000000};

// Pruning, abandonment and the version-status route delete versions; a
// version is released at the storage service between two short transactions.
class VersionReleaseTest : public RestoreFixture {
protected:
    // data/f backed up three times, with other bytes and a later time each
    // time; version n holds content seed n.
    void backUpThreeVersions() {
        root = tree.folder("data");
        path = tree.file("data/f", kFileSize, Content::Incompressible, 1);
        setTime(path, kMoments[0]);
        folderRow = addTree(plan, root);
        ASSERT_TRUE(backUp(plan));
        for (std::uint32_t n = 2; n <= 3; ++n) {
            tree.file("data/f", kFileSize, Content::Incompressible, n);
            setTime(path, kMoments[n - 1]);
            data::FileInfo changed = file();
            changed.hasChanged = true;
            seed.save(changed);
            ASSERT_TRUE(backUp(plan));
        }
        ASSERT_EQ(3u, seed.catalog->versions(file()).size());
    }

    data::FileInfo file() {
        Poco::Data::Session s = seed.session();
        data::FileInfo row;
        data::FileInfoStore(&s).getFileInfo(path, plan, row);
        return row;
    }

    data::StoredFileVersion version(std::int32_t number) {
        for (const data::StoredFileVersion& v : seed.catalog->versions(file()))
            if (v.versionNumber == number)
                return v;
        ADD_FAILURE() << "no version " << number;
        return {};
    }

    // Every chunk a stored (status 2) version names is held at the double.
    void expectStoredVersionsHeld() {
        for (const data::StoredFileVersion& v : seed.catalog->versions(file())) {
            if (v.status != data::StoredFileVersion::StatusStored)
                continue;
            for (const data::ChunkInfo& chunk : seed.catalog->chunks(v))
                EXPECT_TRUE(seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0).has_value())
                    << "version " << v.versionNumber << " chunk " << chunk.ordinal;
        }
    }

    // A point-in-time restore at the moment of version n: its bytes, or no
    // file when the version is not restorable.
    void expectRestoreAt(std::uint32_t n, bool restorable) {
        SCOPED_TRACE("restore at version " + std::to_string(n));
        PointInTimeRestoreRequest request;
        request.fileInfoGUID = folderRow.fileInfoGUID;
        request.destinationDirectory = restoreFolder("v" + std::to_string(n) + "-" + std::to_string(++restores));
        request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(kMoments[n - 1]));
        const backup::RestoreJobStatus status = restoreAsOf(request);
        const std::string restored = request.destinationDirectory + "/data/f";
        if (!restorable) {
            EXPECT_FALSE(std::filesystem::exists(restored));
            return;
        }
        EXPECT_EQ(backup::kJobCompleted, status.status);
        EXPECT_TRUE(readWholeFile(restored) == FileTreeBuilder::contentAt(Content::Incompressible, n, 0, kFileSize));
    }

    // No chunk at the double that no row names.
    void expectNoChunkLeaked() {
        Poco::Data::Session s = seed.session();
        int named = 0;
        s << "SELECT COUNT(DISTINCT dataGUID) FROM ChunkInfo", Poco::Data::Keywords::into(named),
            Poco::Data::Keywords::now;
        EXPECT_EQ(static_cast<std::size_t>(named), seed.service->chunkCount());
    }

    void execute(const std::string& sql) {
        Poco::Data::Session s = seed.session();
        s << sql, Poco::Data::Keywords::now;
    }

    std::string root;
    std::string path;
    data::FileInfo folderRow;
    int restores = 0;
};

// Where the release of a pruned version stops: at a refused DELETE (the
// chunks before it released), or after every chunk was released when its
// rows cannot be deleted.
struct StopPoint {
    const char* name;
    std::size_t refusedDelete; // 0: none refused
};

void PrintTo(const StopPoint& point, std::ostream* out) { *out << point.name; }

class PrunedVersionRelease : public VersionReleaseTest, public ::testing::WithParamInterface<StopPoint> {};

TEST_P(PrunedVersionRelease, NeverLeavesARestorableVersionWithoutItsChunksNorAChunkForGood) {
    backUpThreeVersions();
    const data::StoredFileVersion oldest = version(1);
    ASSERT_EQ(3u, seed.catalog->chunks(oldest).size());
    if (GetParam().refusedDelete != 0)
        seed.service->scriptDeleteReply(GetParam().refusedDelete, ScriptedReply::jsonError(503, "unavailable"));
    else
        execute("CREATE TRIGGER keepVersions BEFORE DELETE ON StoredFileVersion BEGIN SELECT RAISE(ABORT, 'kept'); END");

    {
        Poco::Data::Session s = seed.session();
        EXPECT_FALSE(data::StoredFileVersionStore(&s).deletePrunableVersion(seed.identity, oldest));
    }
    EXPECT_EQ(data::StoredFileVersion::StatusStoring, version(1).status);
    EXPECT_EQ(3u, seed.catalog->chunks(oldest).size()); // the ids of what may still be held
    expectStoredVersionsHeld();
    expectRestoreAt(1, false);
    expectRestoreAt(2, true);
    expectRestoreAt(3, true);

    execute("DROP TRIGGER IF EXISTS keepVersions");
    ASSERT_TRUE(backUp(plan));
    std::vector<std::int32_t> numbers;
    for (const data::StoredFileVersion& v : seed.catalog->versions(file())) {
        numbers.push_back(v.versionNumber);
        EXPECT_EQ(data::StoredFileVersion::StatusStored, v.status);
    }
    EXPECT_EQ((std::vector<std::int32_t>{2, 3}), numbers);
    EXPECT_EQ(0, seed.count("ChunkInfo WHERE storedFileVersionID = " + std::to_string(oldest.id)));
    EXPECT_FALSE(seed.reread(file()).hasChanged); // an old version's leftover is no change of the file
    expectNoChunkLeaked();
    expectRestoreAt(3, true);
}

INSTANTIATE_TEST_SUITE_P(StopPoints, PrunedVersionRelease,
                         ::testing::Values(StopPoint{"AfterTheFirstChunk", 2}, StopPoint{"AfterTheSecondChunk", 3},
                                           StopPoint{"AfterTheLastChunk", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionReleaseTest, AHeldReleaseHoldsUpNoCommitOfARunningJob) {
    backUpThreeVersions();
    for (int i = 0; i < 12; ++i)
        tree.file("data/new/" + std::to_string(i), 20000, Content::Mixed, static_cast<std::uint32_t>(10 + i));
    seed.addTree(plan, tree.path("data/new"), folderRow.fileInfoGUID);
    ASSERT_TRUE(setUserRegistryWord(kBackupWorkersValue, 4));
    seed.createJob(plan);
    seed.service->holdDeleteReplies();

    // Pruning starts once the job is under way (past its start-up sweep) and
    // waits in the held reply; the reply is let go 5 s after it was held.
    std::atomic<bool> released{false};
    std::future<bool> pruning;
    std::thread releaser;
    std::once_flag startPruning;
    const ChunkSink upload = defaultChunkSink();
    const data::StoredFileVersion oldest = version(1);
    const auto startedPruning = [&] {
        pruning = std::async(std::launch::async, [&] {
            Poco::Data::Session s = seed.session();
            return data::StoredFileVersionStore(&s).deletePrunableVersion(seed.identity, oldest);
        });
        ASSERT_TRUE(seed.service->waitForHeldDelete(10s));
        releaser = std::thread([&] {
            std::this_thread::sleep_for(5s);
            released = true;
            seed.service->releaseDeleteReplies();
        });
    };
    FileProcessor job(seed.identity, plan, nullptr);
    job.setChunkSink([&](auto&&... arguments) {
        std::call_once(startPruning, startedPruning);
        return upload(arguments...);
    });
    job.run();
    const bool endedWhileHeld = !released;
    if (releaser.joinable())
        releaser.join();
    seed.service->releaseDeleteReplies();

    EXPECT_TRUE(endedWhileHeld) << "the job waited for the held release";
    ASSERT_TRUE(pruning.valid());
    EXPECT_TRUE(pruning.get());
    EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
    EXPECT_EQ(2 + 12, seed.count("StoredFileVersion WHERE status = 2"));
    expectNoChunkLeaked();
}

} // namespace
} // namespace zarv::test
