/*
 * Drives several JobVersionRecorders, one per file, over a single JobCatalogWriter and then reads
 * the catalog to see which rows took effect. A version is queued first, and addChunk() then
 * answers whether the file's rows are committed. The outcome is written last, as one more write of
 * the writer. The failing COMMIT comes from a process-wide hook that has to be in place before the
 * writer is built. The last test watches the catalog's changed flag and its notification instead
 * of rows.
 */
#include "ChunkerTestSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseState.h"
#include "utils/NotificationCenter.h"

#include <atomic>
#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "fileprocessor/filechunker/VersionRecorder.h"

namespace zarv::test {
namespace {

class JobVersionRecorderTest : public ChunkerFixture {
protected:
    // The hook is static, so it outlives the test; clearing it here also covers a test that an
    // ASSERT ended early.
    ~JobVersionRecorderTest() override { JobCatalogWriter::failCommitsForTesting({}); }

    // Ten bytes on disk, the same size that newVersion() and chunk() put in their rows.
    data::FileInfo file(const std::string& name) { return seed.addFile(plan, tree.file(name, 10)); }

    static data::StoredFileVersion newVersion() {
        data::StoredFileVersion version;
        version.status = data::StoredFileVersion::StatusStoring;
        version.size = 10;
        version.versionDate = Poco::DateTime();
        version.origDateStored = Poco::DateTime();
        version.replicationCount = 1;
        return version;
    }

    // The letter alone decides both ids, so calling chunk() again with the same letter gives the
    // id to compare a stored row with.
    static data::ChunkInfo chunk(char digit) {
        data::ChunkInfo row;
        row.dataGUID = DHTID(std::string(DHTID::kTextLength, digit));
        row.setPlainTextDigest(std::string(40, digit));
        row.size = 10;
        return row;
    }

    // SQLite keeps the highest AUTOINCREMENT id of a table in sqlite_sequence. A table without a
    // row there yet gives 0. The sequence is part of the transaction, so a rollback takes it back
    // too.
    std::int64_t lastVersionID() const {
        Poco::Data::Session session = seed.session();
        std::int64_t seq = 0;
        session << "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'StoredFileVersion'",
            Poco::Data::Keywords::into(seq), Poco::Data::Keywords::now;
        return seq;
    }
};

// Two files' versions are in a group whose COMMIT fails; the next group gives
// their ids to two other files. The failed files' later rows take neither.
TEST_F(JobVersionRecorderTest, IdsOfAGroupThatDidNotCommitAreNeverUsedByItsFiles) {
    const data::FileInfo a = file("a"), b = file("b"), c = file("c"), d = file("d");
    const std::int64_t before = lastVersionID();
    // Only the writer's first commit fails; later ones go through.
    JobCatalogWriter::failCommitsForTesting([](std::uint64_t commit) { return commit == 1; });
    JobCatalogWriter writer(data::getBackupSession(seed.identity));

    JobVersionRecorder ofA(writer), ofB(writer), ofC(writer), ofD(writer);
    data::StoredFileVersion versionA = newVersion(), versionB = newVersion();
    ofA.addVersion(a, versionA);
    ofB.addVersion(b, versionB);
    data::ChunkInfo chunkA = chunk('a');
    EXPECT_FALSE(ofA.addChunk(versionA, chunkA)); // commit 1: both versions rolled back

    data::StoredFileVersion versionC = newVersion(), versionD = newVersion();
    ofC.addVersion(c, versionC);
    ofD.addVersion(d, versionD);
    data::ChunkInfo chunkC = chunk('c'), chunkD = chunk('d');
    ASSERT_TRUE(ofC.addChunk(versionC, chunkC));
    ASSERT_TRUE(ofD.addChunk(versionD, chunkD));
    // The rollback also undid the sequence. If before is 0, A and B were given 1 and 2 in the
    // failed group, and now C gets 1 and D gets 2.
    EXPECT_EQ(static_cast<std::uint64_t>(before + 1), versionC.id);
    EXPECT_EQ(static_cast<std::uint64_t>(before + 2), versionD.id);

    data::ChunkInfo chunkB = chunk('b');
    // B's old id may by now be D's. Were this chunk accepted, it would hang on D's version, and
    // the count of one chunk per version below would fail.
    EXPECT_FALSE(ofB.addChunk(versionB, chunkB));
    data::StoredFileVersion leftOver;
    EXPECT_FALSE(ofA.commitRecorded(leftOver));
    EXPECT_FALSE(ofB.commitRecorded(leftOver));
    ofB.completeVersion(b, versionB);
    EXPECT_FALSE(ofB.outcome().leftOver());
    bool completed = true;
    // Starting from true, completed turns false only through the report, which has run once
    // commit() returns. A refused write fails alone: the batch still commits, and with it D's
    // outcome.
    writer.add([&](Poco::Data::Session& session) { return ofB.outcome().write(session, false); },
               [&](bool written) { completed = written; });
    versionD.status = data::StoredFileVersion::StatusStored;
    ofD.completeVersion(d, versionD);
    writer.add([&](Poco::Data::Session& session) { return ofD.outcome().write(session, false); });
    EXPECT_TRUE(writer.commit());
    EXPECT_FALSE(completed);

    EXPECT_TRUE(seed.catalog->versions(a).empty());
    EXPECT_TRUE(seed.catalog->versions(b).empty());
    for (const auto& [own, digit] : {std::pair{c, 'c'}, std::pair{d, 'd'}}) {
        const auto versions = seed.catalog->versions(own);
        ASSERT_EQ(1u, versions.size());
        const auto chunks = seed.catalog->chunks(versions.front());
        ASSERT_EQ(1u, chunks.size());
        EXPECT_EQ(chunk(digit).dataGUID, chunks.front().dataGUID);
    }
    // Nobody completed C, so it keeps the status it was added with; only D was completed.
    EXPECT_EQ(data::StoredFileVersion::StatusStoring, seed.catalog->versions(c).front().status);
    EXPECT_EQ(data::StoredFileVersion::StatusStored, seed.catalog->versions(d).front().status);
    EXPECT_EQ(2, seed.count("ChunkInfo"));
}

// A write of the file that did not take effect (here its size) stops the
// file's later writes.
TEST_F(JobVersionRecorderTest, AFailedWriteOfTheFileStopsItsLaterWrites) {
    const data::FileInfo a = file("a");
    JobCatalogWriter writer(data::getBackupSession(seed.identity));
    JobVersionRecorder recorder(writer);
    // Queued ahead of the version, so its failure must reach both the version and the chunk that
    // follow it.
    recorder.addFileWrite([](Poco::Data::Session&) { return false; });
    data::StoredFileVersion version = newVersion();
    recorder.addVersion(a, version);
    data::ChunkInfo row = chunk('a');
    EXPECT_FALSE(recorder.addChunk(version, row));
    EXPECT_TRUE(seed.catalog->versions(a).empty());
    EXPECT_EQ(0, seed.count("ChunkInfo"));
}

// The writes of a batch that mark the catalog changed mark it once, at the
// batch's end; a batch without them leaves the flag alone.
TEST_F(JobVersionRecorderTest, ABatchMarksTheCatalogChangedOnce) {
    const data::FileInfo a = file("a"), b = file("b");
    // Starts from a cleared flag, and before the slot is connected, so that only the writes below
    // can set the one or call the other.
    ASSERT_TRUE(data::clearBackupDatabaseDirty(seed.identity));
    std::atomic<int> told{0};
    auto connection = getBackupNotificationCenter()->databaseDirty.connect([&](const VRIdentifier&) { ++told; });
    {
        // The scope ends the writer, and with it its committer, before the slot is disconnected
        // and the counter read.
        JobCatalogWriter writer(data::getBackupSession(seed.identity));
        writer.add([](Poco::Data::Session& session) {
            session << "SELECT 1", Poco::Data::Keywords::now; // marks nothing
            return true;
        });
        EXPECT_TRUE(writer.commit());
        EXPECT_FALSE(data::isBackupDatabaseDirty(seed.identity));
        for (const data::FileInfo* row : {&a, &b})
            writer.add([row](Poco::Data::Session& session) {
                return data::FileInfoStore(&session).setLatestSizeAndSkipped(row->fileInfoGUID, 5, false);
            });
        EXPECT_TRUE(writer.commit());
    }
    connection.disconnect();
    EXPECT_TRUE(data::isBackupDatabaseDirty(seed.identity));
    EXPECT_EQ(1, told.load());
}

} // namespace
} // namespace zarv::test
