/*
 * Tests how chunk rows are stored, numbered and read back for a file version, and how deleting a
 * version's chunks goes to the storage service first and to the catalog after. The first fixture
 * works on the catalog alone; the second adds a scripted service that records its requests, so a
 * test can compare what was sent with the rows that are left. Rows normally go in through add(),
 * and plain SQL makes the ones addChunk() refuses.
 */
#include "TraceCapture.h"
#include "FileCatalogFixture.h"

#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqliteHandle.h"

#include "datastore/ChunkInfoStore.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <list>
#include <map>

using zarv::DHTID;
using zarv::data::ChunkInfo;
using zarv::data::ChunkInfoStore;
using zarv::data::StoredFileVersion;
using zarv::test::ScriptedReply;

using namespace Poco::Data::Keywords;

namespace {

class ChunkInfoStoreTest : public zarv::test::FileCatalogFixture {
protected:
    static StoredFileVersion version(std::uint64_t id, const std::string& file = "G") {
        StoredFileVersion v;
        v.id = id;
        v.fileInfoGUID = file;
        // deleteChunksForVersion() asserts that this flag is set, so a version without it could
        // not be used in the deletion tests.
        v.valid = true;
        return v;
    }

    ChunkInfo add(const StoredFileVersion& v, char digit, std::int32_t size = 100) {
        ChunkInfo chunk;
        chunk.dataGUID = zarv::test::chunkID(digit);
        chunk.size = size;
        chunk.offsetInFile = 7;
        // The digit goes into both the chunk id and the digest, so different digits give chunks
        // that differ in both.
        chunk.setPlainTextDigest(std::string("digest ") + digit);
        ChunkInfoStore chunks(&session);
        EXPECT_TRUE(chunks.addChunk(v, chunk)) << chunks.getLastError();
        // addChunk() fills in the record it is given, so the returned copy carries the ordinal the
        // insert assigned.
        return chunk;
    }

    std::list<ChunkInfo> chunksOf(const StoredFileVersion& v) {
        std::list<ChunkInfo> rows;
        EXPECT_TRUE(ChunkInfoStore(&session).getChunks(v, rows));
        return rows;
    }
};

TEST_F(ChunkInfoStoreTest, OrdinalsCountPerVersionAndTheCallerGetsTheStoredRow) {
    const StoredFileVersion v42 = version(42);
    const StoredFileVersion v43 = version(43);
    ChunkInfo first;
    first.dataGUID = zarv::test::chunkID('a');
    first.storedFileVersionID = 999; // not bound: the version's id is
    first.ordinal = 17;              // not bound: the insert assigns it
    first.size = 10;
    // This is 2 to the power of 32, one more than 32 bits can hold; an offset narrowed on its way
    // in or out would come back as 0.
    first.offsetInFile = 0x1'0000'0000ULL;
    first.setPlainTextDigest("d1");
    ChunkInfoStore chunks(&session);
    ASSERT_TRUE(chunks.addChunk(v42, first)) << chunks.getLastError();
    EXPECT_TRUE(first.isValid());
    EXPECT_EQ(1, first.ordinal);
    EXPECT_EQ(42u, first.storedFileVersionID);
    EXPECT_EQ(0x1'0000'0000ULL, first.offsetInFile);

    // Version 42 already has one chunk, so this one gets 2, while version 43 starts again at 1.
    EXPECT_EQ(2, add(v42, 'b').ordinal);
    EXPECT_EQ(1, add(v43, 'c').ordinal);

    const std::list<ChunkInfo> rows = chunksOf(v42);
    ASSERT_EQ(2u, rows.size());
    EXPECT_TRUE(rows.front() == first);
    EXPECT_EQ("d1", rows.front().plainTextDigest());
    EXPECT_EQ(2, rows.back().ordinal);
    ChunkInfo last;
    ASSERT_TRUE(chunks.getLastChunk(v42, last));
    EXPECT_EQ(zarv::test::chunkID('b'), last.dataGUID);
}

TEST_F(ChunkInfoStoreTest, AVersionWithoutChunksHasNoLastChunk) {
    ChunkInfo last;
    // Finding no chunk counts as a successful read, so a caller has to look at isValid() and not
    // only at the result.
    EXPECT_TRUE(ChunkInfoStore(&session).getLastChunk(version(5), last));
    EXPECT_FALSE(last.isValid());
    EXPECT_FALSE(last == last); // only valid records compare equal
}

TEST_F(ChunkInfoStoreTest, TheOriginIdIsGuidVersionIdAndOrdinalWithDots) {
    ChunkInfo chunk;
    chunk.ordinal = 3;
    EXPECT_EQ("G.42.3", zarv::data::makeChunkOriginID(version(42, "G"), chunk));
}

TEST_F(ChunkInfoStoreTest, DhtIdsAreStoredAsTextAndOnlyFortyCharactersReadBack) {
    const StoredFileVersion v = version(1);
    const ChunkInfo good = add(v, 'f');
    int stored = 0;
    // use() binds a reference to a variable that outlives the statement, hence the named copy.
    std::string text = good.dataGUID.str();
    session << "SELECT COUNT(*) FROM ChunkInfo WHERE dataGUID = ?", use(text), into(stored), now;
    EXPECT_EQ(1, stored);

    ChunkInfo empty;
    empty.setPlainTextDigest("d");
    ChunkInfoStore chunks(&session);
    EXPECT_FALSE(chunks.addChunk(v, empty)); // such a row would name no chunk
    EXPECT_EQ("invalid chunk id", chunks.getLastError());

    std::string tooShort(39, 'a');
    // The new rows take ordinals 2 and 3 after the good chunk's 1, so the good one stays in front
    // of the list. Their ids have 39 characters and none, and both rows must still be read as
    // valid records with an empty id.
    session << "INSERT INTO ChunkInfo VALUES(?, 1, 2, 1, 0, 'd'), ('', 1, 3, 1, 0, 'd')", use(tooShort), now;
    const std::list<ChunkInfo> rows = chunksOf(v);
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(good.dataGUID, rows.front().dataGUID);
    for (auto row = std::next(rows.begin()); row != rows.end(); ++row) {
        EXPECT_FALSE(row->dataGUID.isValid());
        EXPECT_TRUE(row->dataGUID.str().empty());
        EXPECT_TRUE(row->isValid());
    }
}

class ChunkDeletionTest : public ChunkInfoStoreTest, protected zarv::test::PoolAtService {
protected:
    void SetUp() override {
        // The catalog is set up before the service starts.
        ChunkInfoStoreTest::SetUp();
        startService();
    }
};

TEST_F(ChunkDeletionTest, AVersionWithoutChunksSendsNothingAndStillMarksDirty) {
    clearDirty();
    ChunkInfoStore chunks(&session);
    EXPECT_TRUE(chunks.deleteChunksForVersion(identity, version(9)));
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(isDirty());
}

TEST_F(ChunkDeletionTest, ARefusedSecondChunkStopsTheDeletionAndKeepsEveryRow) {
    const StoredFileVersion v = version(42, "G");
    for (char digit : {'1', '2', '3'}) {
        add(v, digit);
    }
    // Chunk 1 is released, the request for chunk 2 gets this error, and both of its texts end up
    // in the message checked below.
    service->scriptDeleteReply(2, ScriptedReply::jsonError(500, "storage node unavailable", "try later"));
    const zarv::test::TraceCapture trace;
    ChunkInfoStore chunks(&session);
    EXPECT_FALSE(chunks.deleteChunksForVersion(identity, v));
    EXPECT_EQ("Request to delete chunk originID 'G.42.2' failed - storage node unavailable - try later",
              chunks.getLastError());
    const auto lines = trace.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), chunks.getLastError()));
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(), "Chunks already released at the storage service: G.42.1"));
    EXPECT_EQ(2u, service->requests().size()); // the third chunk is not asked for
    // The row of chunk 1 stays too, although the service has released that chunk; the trace line
    // above is what tells the two states apart.
    EXPECT_EQ(3, count("ChunkInfo"));
    EXPECT_FALSE(zarv::data::isInTransaction(session));
}

TEST_F(ChunkDeletionTest, AStorageRequestInsideACatalogWriteTransactionStopsATestProgram) {
    // At least one chunk is needed here, since a version without chunks sends no request and would
    // not reach the check.
    add(version(5), 'a');
    // This style starts the test program anew for the dying statement instead of only forking it,
    // which matters once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zarv::data::PocoTransactionHelper transaction(session);
            ChunkInfoStore(&session).deleteChunksForVersion(identity, version(5));
        },
        "Storage request DELETE .* sent while a catalog write transaction is open");
    {
        // Both ways to end a transaction must allow requests again: a commit here, and below a
        // helper destroyed without one.
        zarv::data::PocoTransactionHelper committed(session);
        committed.commit();
    }
    {
        zarv::data::PocoTransactionHelper rolledBack(session);
    }
    ChunkInfoStore chunks(&session);
    EXPECT_TRUE(chunks.deleteChunksForVersion(identity, version(5))) << chunks.getLastError();
    EXPECT_EQ(0, count("ChunkInfo"));
}

TEST_F(ChunkDeletionTest, PreconditionsAreAssertedBeforeAnythingIsSent) {
    add(version(1), 'a');
    ChunkInfoStore chunks(&session);
    StoredFileVersion notRead = version(1);
    notRead.valid = false;
    EXPECT_THROW(chunks.deleteChunksForVersion(identity, notRead), Poco::AssertionViolationException);
    EXPECT_THROW(chunks.deleteChunksForVersion(zarv::VRIdentifier(), version(1)), Poco::AssertionViolationException);
    // Ring and user are the right ones and only the machine id differs, so this throw comes from
    // the machine alone.
    const zarv::VRIdentifier elsewhere(identity.vaultringID, identity.userID,
                                       zarv::MachineID(zarv::createRandomUuidString()));
    EXPECT_THROW(chunks.deleteChunksForVersion(elsewhere, version(1)), Poco::AssertionViolationException);
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(1, count("ChunkInfo"));
}

} // namespace

namespace {

// A group read binds its ids a fixed number at a time: every count around
// that number gives each wanted version's chunks once, whatever repeats or
// unknown ids the list holds.
TEST_F(ChunkInfoStoreTest, AGroupReadGivesEachWantedVersionsChunksOnceForAnyNumberOfIds) {
    // With 130 versions the counts below can go to either side of 64, and then to twice 64 and two
    // more.
    constexpr std::uint64_t kVersions = 130;
    // One transaction holds all 260 inserts, as SQLite would otherwise commit each of them by
    // itself.
    session << "BEGIN", now;
    for (std::uint64_t id = 1; id <= kVersions; ++id)
        for (char digit : {'a', 'b'}) {
            ChunkInfo chunk;
            const std::string number = std::to_string(id);
            // Zeros fill the id up to its full length: with 40 characters, version 7 and digit 'a'
            // give 38 zeros and then 7a. The letter at the end keeps the ids of all versions
            // apart.
            chunk.dataGUID = DHTID(std::string(DHTID::kTextLength - 1 - number.size(), '0') + number + digit);
            chunk.setPlainTextDigest("d");
            ChunkInfoStore chunks(&session);
            ASSERT_TRUE(chunks.addChunk(version(id), chunk)) << chunks.getLastError();
        }
    session << "COMMIT", now;
    for (const std::size_t count : {0, 1, 63, 64, 65, 128, 130}) {
        SCOPED_TRACE(count);
        std::vector<std::uint64_t> ids;
        for (std::uint64_t id = 1; id <= count; ++id)
            ids.push_back(id);
        if (count > 0) {
            // With a count of 64 this repeat is the 65th id. If 64 are bound at a time, it falls
            // into the second group, so version 1 would be read twice unless repeats are dropped
            // over the whole list.
            ids.push_back(1);    // again
            ids.push_back(9999); // no such version
        }
        std::list<ChunkInfo> rows;
        ASSERT_TRUE(ChunkInfoStore(&session).getChunksOfVersions(ids, rows));
        std::map<std::uint64_t, int> perVersion;
        for (const ChunkInfo& chunk : rows)
            ++perVersion[chunk.storedFileVersionID];
        // The map has an entry only for versions that gave a row, so 9999 must not show up; with
        // two chunks for each entry, the size fixes the number of rows as well.
        EXPECT_EQ(count, perVersion.size());
        for (const auto& [id, chunks] : perVersion)
            EXPECT_EQ(2, chunks) << id;
    }
}

} // namespace
