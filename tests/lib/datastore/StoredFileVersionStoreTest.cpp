/*
 * Tests the file version store together with what it must keep in step: the latest number and
 * version count on the file row, the dirty flag and, on deletion, the chunks held by a service
 * double. Versions are mostly added through a helper that works on the fixture's current file, so
 * a test switches files by reassigning that member. Results are read back from the database and
 * not taken from the objects passed in. The deletion fixture puts chunks both in the database and
 * at the service, then clears the request log so that the tests see only what the deletion sent.
 */
#include "FileCatalogFixture.h"

#include "datastore/ChunkInfoStore.h"
#include "datastore/SchemaVersion.h"
#include "network/ChunkCommands.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <list>
#include <vector>

using zarv::data::ChunkInfo;
using zarv::data::ChunkInfoStore;
using zarv::data::FileInfo;
using zarv::data::StoredFileVersion;
using zarv::data::StoredFileVersionStore;
using zarv::test::DoubleChunk;
using zarv::test::ScriptedReply;

using namespace Poco::Data::Keywords;

namespace {

// Gives each test a plan P with one file that has no versions yet, so the first version added gets
// number 1.
class StoredFileVersionStoreTest : public zarv::test::FileCatalogFixture {
protected:
    void SetUp() override {
        FileCatalogFixture::SetUp();
        addPlan("P", "plan");
        file = store(makeFile("P", "C:\\file.txt"));
    }

    // Both dates get the same value, and by default all versions share one day, so a test that
    // depends on dates has to pass them. The returned record carries the number and id assigned by
    // the insert.
    StoredFileVersion add(StoredFileVersion::Status status, StoredFileVersion::SkipState skip = StoredFileVersion::NotSkipped,
                          const Poco::DateTime& orig = Poco::DateTime(2020, 1, 1)) {
        StoredFileVersion v;
        v.status = status;
        v.skipState = skip;
        v.origDateStored = orig;
        v.versionDate = orig;
        StoredFileVersionStore versions(&session);
        EXPECT_TRUE(versions.addFileVersion(file, v)) << versions.getLastError();
        return v;
    }

    // Rereads the file row, since the file member may still hold the values from when it was
    // stored. The pair is the latest number, then the count.
    std::pair<std::int64_t, std::int64_t> counters() {
        const FileInfo row = reread(file.fileInfoGUID);
        return {row.latestFileVersionNum, row.numVersions};
    }

    // Keeps the order of the list, so comparing the result also checks how the store sorted it.
    static std::vector<std::int32_t> numbers(const std::list<StoredFileVersion>& versions) {
        std::vector<std::int32_t> result;
        for (const StoredFileVersion& v : versions) {
            result.push_back(v.versionNumber);
        }
        return result;
    }

    FileInfo file;
};

using Counters = std::pair<std::int64_t, std::int64_t>;

TEST_F(StoredFileVersionStoreTest, NumbersAndCountersGrowWithEachVersion) {
    StoredFileVersion v;
    v.status = StoredFileVersion::StatusStoring;
    v.versionNumber = 77; // assigned by the insert, not bound
    v.label = "first";
    // This is 2^48 - 1, so a size cut to 32 bits anywhere on the way would show.
    v.size = 0xFFFF'FFFF'FFFFULL;
    StoredFileVersionStore versions(&session);
    // The set-up has already written a plan and a file, so the flag is cleared to tie the later
    // check to the insert alone.
    clearDirty();
    ASSERT_TRUE(versions.addFileVersion(file, v)) << versions.getLastError();
    EXPECT_TRUE(isDirty());
    EXPECT_TRUE(v.isValid());
    EXPECT_EQ(1, v.versionNumber);
    EXPECT_NE(0u, v.id);
    EXPECT_EQ("first", v.label);
    EXPECT_EQ(0xFFFF'FFFF'FFFFULL, v.size);
    EXPECT_EQ(Counters(1, 1), counters());

    EXPECT_EQ(2, add(StoredFileVersion::StatusStoring).versionNumber);
    EXPECT_EQ(Counters(2, 2), counters());

    StoredFileVersion byId;
    ASSERT_TRUE(versions.getVersionByID(static_cast<std::int32_t>(v.id), byId));
    // The record filled in by the insert must equal the row read back, so a caller can go on using
    // it without another read.
    EXPECT_TRUE(byId == v);
}

TEST_F(StoredFileVersionStoreTest, ADeletionRecordMovesTheLatestNumberButIsNotCounted) {
    StoredFileVersion first = add(StoredFileVersion::StatusStoring);
    add(StoredFileVersion::StatusStored);
    const StoredFileVersion gone = add(StoredFileVersion::StatusDeleted);
    // The deletion record takes number 3 like any version, but the count stays at the two real
    // ones.
    EXPECT_EQ(3, gone.versionNumber);
    EXPECT_EQ(Counters(3, 2), counters());

    first.status = StoredFileVersion::StatusStored;
    StoredFileVersionStore versions(&session);
    // Only version 1 is written here, yet the latest number falls from 3 to 2. An insert takes its
    // own number as the latest, even for a deletion record, while this update works the number out
    // again from the rows.
    ASSERT_TRUE(versions.updateStatusAndDates(first));
    EXPECT_EQ(Counters(2, 2), counters()); // recomputed: the newest version that is not a deletion record

    std::list<StoredFileVersion> listed;
    ASSERT_TRUE(versions.getFileVersions(file.fileInfoGUID, listed));
    // The list runs from newest to oldest and leaves out deletion record 3.
    EXPECT_EQ((std::vector<std::int32_t>{2, 1}), numbers(listed));
}

TEST_F(StoredFileVersionStoreTest, AJobsCompletionWritesTheStatusAloneOrWithBothDates) {
    StoredFileVersionStore versions(&session);
    StoredFileVersion v = add(StoredFileVersion::StatusStoring);
    v.status = StoredFileVersion::StatusStored;
    v.origDateStored = Poco::DateTime(2021, 2, 3);
    v.versionDate = Poco::DateTime(2021, 2, 4);

    // The record carries a new status and new dates, but this call writes the status alone, so the
    // row must still show the dates from 2020.
    ASSERT_TRUE(versions.updateOwnStatus(v)) << versions.getLastError();
    StoredFileVersion read;
    ASSERT_TRUE(versions.getVersionByID(static_cast<std::int32_t>(v.id), read));
    EXPECT_EQ(StoredFileVersion::StatusStored, read.status);
    EXPECT_EQ(Poco::DateTime(2020, 1, 1), read.origDateStored);
    EXPECT_EQ(Poco::DateTime(2020, 1, 1), read.versionDate);

    ASSERT_TRUE(versions.updateOwnStatusAndDates(v)) << versions.getLastError();
    ASSERT_TRUE(versions.getVersionByID(static_cast<std::int32_t>(v.id), read));
    EXPECT_EQ(v.origDateStored, read.origDateStored);
    EXPECT_EQ(v.versionDate, read.versionDate);

    // The copy keeps the version's id but names another file. Both updates must match id and file
    // together, and they report false when no row fits.
    StoredFileVersion otherFiles = v;
    otherFiles.fileInfoGUID = store(makeFile("P", "C:\\other.txt")).fileInfoGUID;
    EXPECT_FALSE(versions.updateOwnStatus(otherFiles));
    EXPECT_FALSE(versions.updateOwnStatusAndDates(otherFiles));
    std::string integrity;
    // SQLite's check also compares the indexes with the table, so it would show an index left out
    // of step by the updates.
    session << "PRAGMA integrity_check", into(integrity), now;
    EXPECT_EQ("ok", integrity);
}

TEST_F(StoredFileVersionStoreTest, SettersRefuseARecordThatWasNotRead) {
    StoredFileVersionStore versions(&session);
    // A record made by default and not filled by a read or an insert is not valid, and the setters
    // refuse it before writing.
    const StoredFileVersion notRead;
    EXPECT_FALSE(versions.setLabel(notRead, "x"));
    EXPECT_EQ("Invalid object", versions.getLastError());
    EXPECT_FALSE(versions.setState(notRead, 1));
    EXPECT_FALSE(versions.setReplicationCount(notRead, 1));
    EXPECT_FALSE(versions.setReplicationCountActual(notRead, 1));
    EXPECT_FALSE(versions.setStatus(zarv::VRIdentifier(), notRead, 2));
    // These two treat an unread record as a broken precondition and throw, so a caller cannot rely
    // on a false return as with the setters above.
    EXPECT_THROW(versions.updateStatusAndDates(notRead), Poco::AssertionViolationException);
    EXPECT_THROW(versions.deleteFileVersion(zarv::VRIdentifier(), notRead), Poco::AssertionViolationException);
    EXPECT_EQ(0, count("StoredFileVersion"));
}

TEST_F(StoredFileVersionStoreTest, SettersWriteTheirColumnAndOnlyTheWantedCountLeavesTheDatabaseClean) {
    const StoredFileVersion v = add(StoredFileVersion::StatusStoring);
    StoredFileVersionStore versions(&session);
    clearDirty();
    // The wanted count has to be tested first: once the actual count has set the dirty flag, a
    // clean result could no longer be seen.
    ASSERT_TRUE(versions.setReplicationCount(v, 3));
    EXPECT_FALSE(isDirty());
    ASSERT_TRUE(versions.setReplicationCountActual(v, 2));
    EXPECT_TRUE(isDirty());
    ASSERT_TRUE(versions.setState(v, StoredFileVersion::StateProtected));
    ASSERT_TRUE(versions.setLabel(v, "keep"));
    ASSERT_TRUE(versions.setStatus(zarv::VRIdentifier(), v, StoredFileVersion::StatusStored));

    StoredFileVersion read;
    // The setters take the record as const and leave it unchanged, so the new values can only be
    // seen by reading the row again.
    ASSERT_TRUE(versions.getVersion(file.fileInfoGUID, 1, read));
    EXPECT_EQ(3, read.replicationCount);
    EXPECT_EQ(2, read.replicationCountActual);
    EXPECT_EQ(StoredFileVersion::StateProtected, read.state);
    EXPECT_EQ("keep", read.label);
    EXPECT_EQ(StoredFileVersion::StatusStored, read.status);
    std::list<StoredFileVersion> other;
    // The wanted count is 3 and the actual one 2, so an empty list shows that the query compares
    // the wanted count.
    ASSERT_TRUE(versions.getVersionsWithReplicationCountOtherThan(file.fileInfoGUID, 3, other));
    EXPECT_TRUE(other.empty());
}

TEST_F(StoredFileVersionStoreTest, AsOfLooksAtTheContentDateAndSkipsDeletionRecords) {
    add(StoredFileVersion::StatusStored, StoredFileVersion::NotSkipped, Poco::DateTime(2020, 1, 1));
    add(StoredFileVersion::StatusStored, StoredFileVersion::NotSkipped, Poco::DateTime(2020, 6, 1));
    // The deletion record has the newest date. As of 2021 the answer is still version 2, while the
    // plain latest version is 3.
    add(StoredFileVersion::StatusDeleted, StoredFileVersion::NotSkipped, Poco::DateTime(2020, 7, 1));
    StoredFileVersionStore versions(&session);
    StoredFileVersion before;
    // Finding no version old enough is not an error: the call returns true and leaves the record
    // invalid, so callers must check isValid as well.
    ASSERT_TRUE(versions.getVersionAsOf(file.fileInfoGUID, Poco::DateTime(2019, 12, 31), before));
    EXPECT_FALSE(before.isValid());
    StoredFileVersion current;
    ASSERT_TRUE(versions.getVersionAsOf(file.fileInfoGUID, Poco::DateTime(2021, 1, 1), current));
    EXPECT_EQ(2, current.versionNumber);
    StoredFileVersion latest;
    ASSERT_TRUE(versions.getLatestFileVersion(file.fileInfoGUID, latest));
    EXPECT_EQ(3, latest.versionNumber);
}

TEST_F(StoredFileVersionStoreTest, TheOldestPrunableVersionIsStoredUnprotectedAndNotSkipped) {
    add(StoredFileVersion::StatusStoring);                                       // 1: still being stored
    add(StoredFileVersion::StatusStored, StoredFileVersion::SkippedForSize);     // 2: skipped
    const StoredFileVersion guarded = add(StoredFileVersion::StatusStored);      // 3: protected below
    add(StoredFileVersion::StatusDeleted);                                       // 4: deletion record
    // The four versions before this one each fail for a different reason, which leaves 5 as the
    // only candidate although it is the newest.
    add(StoredFileVersion::StatusStored, StoredFileVersion::NotSkipped, Poco::DateTime(2020, 3, 1)); // 5
    StoredFileVersionStore versions(&session);
    ASSERT_TRUE(versions.setState(guarded, StoredFileVersion::StateProtected));

    StoredFileVersion oldest;
    ASSERT_TRUE(versions.getOldestVersion(file.fileInfoGUID, oldest));
    EXPECT_EQ(5, oldest.versionNumber);

    std::list<StoredFileVersion> listed;
    // Called without a state, this leaves out protected version 3 as well as storing version 1 and
    // deletion record 4. Skipped version 2 stays in, and the order is oldest first.
    ASSERT_TRUE(versions.getVersionsInState(file.fileInfoGUID, listed));
    EXPECT_EQ((std::vector<std::int32_t>{2, 5}), numbers(listed));
    // Clearing the list keeps the results apart, so the test does not depend on the call emptying
    // it.
    listed.clear();
    ASSERT_TRUE(versions.getUnskippedVersionsInState(file.fileInfoGUID, listed));
    EXPECT_EQ((std::vector<std::int32_t>{5}), numbers(listed));
    listed.clear();
    // Version 5 is dated exactly on the upper bound, so the end of the range is inclusive.
    ASSERT_TRUE(versions.getUnskippedVersionsInStateBetween(file.fileInfoGUID, Poco::DateTime(2020, 2, 1),
                                                            Poco::DateTime(2020, 3, 1), listed));
    EXPECT_EQ((std::vector<std::int32_t>{5}), numbers(listed));
    listed.clear();
    // The upper bound is inclusive here too: skipped version 2 is dated 1 January, while version 5
    // from March falls outside.
    ASSERT_TRUE(versions.getVersionsInStateBetween(file.fileInfoGUID, Poco::DateTime(2019, 1, 1),
                                                   Poco::DateTime(2020, 1, 1), listed));
    EXPECT_EQ((std::vector<std::int32_t>{2}), numbers(listed));
}

TEST_F(StoredFileVersionStoreTest, TheOldestPrunableVersionsOfManyFilesAreThoseReadFileByFile) {
    // A copy is kept because the file member is reassigned below to make add work on the next
    // file.
    const FileInfo mixed = file;
    add(StoredFileVersion::StatusStoring);
    add(StoredFileVersion::StatusStored, StoredFileVersion::SkippedForSize);
    const StoredFileVersion guarded = add(StoredFileVersion::StatusStored);
    add(StoredFileVersion::StatusDeleted);
    add(StoredFileVersion::StatusStored); // 5: the oldest once 3 is protected
    // Versions 5 and 6 both qualify, so the batch query must pick the lower number and not return
    // one row per match.
    add(StoredFileVersion::StatusStored);
    StoredFileVersionStore versions(&session);
    ASSERT_TRUE(versions.setState(guarded, StoredFileVersion::StateProtected));
    file = store(makeFile("P", "C:\\plain.txt"));
    add(StoredFileVersion::StatusStored);
    add(StoredFileVersion::StatusStored);
    const FileInfo plain = file;
    file = store(makeFile("P", "C:\\unfinished.txt"));
    add(StoredFileVersion::StatusStoring);
    const FileInfo unfinished = file;

    std::list<StoredFileVersion> oldest;
    // The request mixes in a file with nothing to prune, an unknown GUID and a repeated one. None
    // of them may cause an error or an extra row, so two results remain.
    ASSERT_TRUE(versions.getOldestVersionsOfFiles(
        {plain.fileInfoGUID, unfinished.fileInfoGUID, mixed.fileInfoGUID, "no such file", plain.fileInfoGUID},
        oldest))
        << versions.getLastError();
    ASSERT_EQ(2u, oldest.size());
    for (const FileInfo& each : {mixed, plain}) {
        StoredFileVersion one;
        ASSERT_TRUE(versions.getOldestVersion(each.fileInfoGUID, one));
        // The batch result is searched by GUID because its order is not assumed. Each entry must
        // be the version that the single-file query finds.
        const auto read = std::find_if(oldest.begin(), oldest.end(), [&](const StoredFileVersion& v) {
            return v.fileInfoGUID == each.fileInfoGUID;
        });
        // Has to be an ASSERT, because the lines below dereference the iterator.
        ASSERT_NE(oldest.end(), read) << each.sourcePath;
        EXPECT_EQ(one.id, read->id) << each.sourcePath;
        EXPECT_EQ(one.versionNumber, read->versionNumber) << each.sourcePath;
    }
}

TEST_F(StoredFileVersionStoreTest, StoredVersionSizesOfManyFilesAreTheirStoredRowsOnly) {
    const FileInfo mixed = file;
    add(StoredFileVersion::StatusStoring);
    const StoredFileVersion first = add(StoredFileVersion::StatusStored);
    add(StoredFileVersion::StatusDeleted);
    StoredFileVersionStore versions(&session);
    // Built by hand because the add helper has no parameter for the size.
    StoredFileVersion sized;
    sized.status = StoredFileVersion::StatusStored;
    sized.size = 5'000'000'000ULL; // past 32 bits
    ASSERT_TRUE(versions.addFileVersion(file, sized)) << versions.getLastError();
    file = store(makeFile("P", "C:\\unfinished.txt"));
    add(StoredFileVersion::StatusStoring);
    const FileInfo unfinished = file;

    std::vector<zarv::data::StoredVersionSize> read;
    // The mixed file is named twice, but its rows must come back once. The unfinished file and the
    // unknown GUID add nothing.
    ASSERT_TRUE(versions.getStoredVersionSizesOfFiles(
        {unfinished.fileInfoGUID, mixed.fileInfoGUID, "no such file", mixed.fileInfoGUID}, read))
        << versions.getLastError();
    // Ids grow in the order of insertion here, so after sorting, the version from the helper comes
    // first and the large one second.
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(2u, read.size());
    for (std::size_t i = 0; i < 2; ++i) {
        const StoredFileVersion& expected = i == 0 ? first : sized;
        EXPECT_EQ(expected.id, read[i].id);
        EXPECT_EQ(mixed.fileInfoGUID, read[i].fileInfoGUID);
        EXPECT_EQ(expected.versionNumber, read[i].versionNumber);
        EXPECT_EQ(expected.size, read[i].size);
    }
}

TEST_F(StoredFileVersionStoreTest, UnfinishedVersionsOfAPlanAreItsStoringUnskippedOnesInFileAndNumberOrder) {
    addPlan("Q", "other plan");
    const FileInfo first = file;
    add(StoredFileVersion::StatusStored);                                        // 1: stored
    add(StoredFileVersion::StatusStoring);                                       // 2
    add(StoredFileVersion::StatusStoring, StoredFileVersion::SkippedForSize);    // 3: a size-skip record
    add(StoredFileVersion::StatusStoring);                                       // 4
    file = store(makeFile("P", "C:\\second.txt"));
    const FileInfo second = file;
    add(StoredFileVersion::StatusStoring);                                       // 1
    // Belongs to plan Q, so its storing version must stay out of the result for P.
    file = store(makeFile("Q", "C:\\other plan's.txt"));
    add(StoredFileVersion::StatusStoring);

    StoredFileVersionStore versions(&session);
    std::list<StoredFileVersion> unfinished;
    ASSERT_TRUE(versions.getUnfinishedVersionsOfPlan("P", unfinished)) << versions.getLastError();
    std::vector<std::pair<std::string, std::int32_t>> listed;
    for (const StoredFileVersion& v : unfinished)
        listed.emplace_back(v.getFileInfoGUID(), v.versionNumber);
    std::vector<std::pair<std::string, std::int32_t>> expected = {
        {first.fileInfoGUID, 2}, {first.fileInfoGUID, 4}, {second.fileInfoGUID, 1}};
    // Only the expected list is sorted, because the test does not know which file's GUID comes
    // first. The list from the store is left as it came, since its order by file and number is
    // being tested.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listed);
}

TEST_F(StoredFileVersionStoreTest, AVersionOneTableUpgradedToTheLatestKeepsRowsAndIdsAndGainsItsIndexes) {
    // A separate database beside the fixture's own one lets the table start at version 1 without
    // touching the table already in use there.
    Poco::Data::Session old(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath() + ".v1");
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(old));
    StoredFileVersionStore oldStore(&old);
    oldStore.createSchema("StoredFileVersion");
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "StoredFileVersion", old));
    // The values are given by position, so they must match the version 1 layout made by
    // createSchema. The gap between ids 7 and 9 would reveal an upgrade that numbers the rows
    // anew.
    old << "INSERT INTO StoredFileVersion VALUES(7, 'F', 2, 0, 100, 200, 1, 10, 'rwx', NULL, 'me', 'us', 'key', 2, "
           "1, 'lbl'), (9, 'F', 2, 1, 300, 400, 2, 20, '644', 'target', NULL, NULL, 'k2', 2, 2, NULL)",
        now;
    ASSERT_TRUE(oldStore.initialize()) << oldStore.getLastError();
    EXPECT_EQ(6, zarv::data::getSchemaVersion("StoredFileVersion", old));
    int addedIndexes = 0;
    old << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
           "('StoredFileVersion_FileInfoGUID_OrigDateStored_IDX', "
           "'StoredFileVersion_Status_FileInfoGUID_VersionNumber_IDX', 'StoredFileVersion_SkipState_FileInfoGUID_IDX')",
        into(addedIndexes), now;
    // Index names are unique within a SQLite database, so a count of 3 means that each of the
    // named indexes exists.
    EXPECT_EQ(3, addedIndexes);

    StoredFileVersion first;
    StoredFileVersion second;
    ASSERT_TRUE(oldStore.getVersion("F", 1, first));
    ASSERT_TRUE(oldStore.getVersion("F", 2, second));
    EXPECT_EQ(7u, first.id);
    EXPECT_EQ(9u, second.id);
    for (const StoredFileVersion& v : {first, second}) {
        EXPECT_EQ(0, v.encryptionKeyID);
        // The inserted texts 'rwx' and '644' are not turned into a number: both rows read 0.
        EXPECT_EQ(0u, v.permissions);
        EXPECT_EQ(StoredFileVersion::NotSkipped, v.skipState);
    }
    EXPECT_EQ("me", first.owner);
    EXPECT_EQ("target", second.symLinkPath);
    EXPECT_EQ(StoredFileVersion::StateProtected, second.state);
}

// Adds a service double to the file fixture, with an identity whose user owns the chunks.
// Deletions made through the store reach the double as requests, which the tests can read back or
// answer with a failure.
class VersionDeletionTest : public StoredFileVersionStoreTest, protected zarv::test::PoolAtService {
protected:
    void SetUp() override {
        StoredFileVersionStoreTest::SetUp();
        startService();
    }

    // A stored version with `n` chunks, each held at the service by the
    // identity's user under the chunk's origin id.
    StoredFileVersion storedWithChunks(int n) {
        StoredFileVersion v = add(StoredFileVersion::StatusStored);
        ChunkInfoStore chunks(&session);
        for (int i = 0; i < n; ++i) {
            ChunkInfo chunk;
            // Chunk i gets the letter 'a' + i, so a test can name the second chunk as 'b' without
            // keeping a list of ids.
            chunk.dataGUID = zarv::test::chunkID(static_cast<char>('a' + i));
            chunk.size = 1;
            chunk.setPlainTextDigest("d");
            EXPECT_TRUE(chunks.addChunk(v, chunk));
            DoubleChunk held;
            held.bytes = "x";
            held.owner = identity.userID.toString();
            // Made after addChunk, because the origin id contains the ordinal that the call
            // assigns. The ordinals start at 1, and the service can only release the holder if
            // this text matches the one the deletion sends.
            held.signature = zarv::data::makeChunkOriginID(v, chunk);
            service->storeChunk(identity.vaultringID, chunk.dataGUID.str(), zarv::ChunkTypeData, held);
        }
        service->clearRequests();
        return v;
    }

    // Looks into the double's storage, so it tells what is held now and not what was asked for.
    bool heldAtService(char digit) {
        return service->chunk(identity.vaultringID, zarv::test::chunkID(digit).str(), zarv::ChunkTypeData).has_value();
    }
};

TEST_F(VersionDeletionTest, StatusThreeReleasesEveryChunkAtTheServiceAndRemovesTheRows) {
    // An older version without chunks has to survive the deletion. It is the one row left, and the
    // file's latest number falls back to it from 2 to 1.
    add(StoredFileVersion::StatusStored);
    const StoredFileVersion v = storedWithChunks(2);
    StoredFileVersionStore versions(&session);
    // Setting this status on an existing version removes the version and its chunks. It does not
    // leave a deletion record, unlike adding a new version with the same status.
    ASSERT_TRUE(versions.setStatus(identity, v, StoredFileVersion::StatusDeleted)) << versions.getLastError();

    const auto requests = service->requests();
    ASSERT_EQ(2u, requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The origin id depends on the version and the ordinal, so a chunk with nothing else set
        // is enough. For i = 1 the ordinal is 2 and the chunk is 'b', which also checks that
        // requests go out in ordinal order.
        const ChunkInfo expectedChunk = [&] {
            ChunkInfo c;
            c.ordinal = static_cast<std::int32_t>(i + 1);
            return c;
        }();
        EXPECT_EQ("DELETE", requests[i].method);
        EXPECT_EQ(zarv::network::backup::commands::storagePath(identity.vaultringID,
                                                                 zarv::test::chunkID(static_cast<char>('a' + i))),
                  requests[i].path);
        EXPECT_EQ(identity.userID.toString(), requests[i].header("X-Owner"));
        EXPECT_EQ("0", requests[i].header("X-Type"));
        EXPECT_EQ(zarv::data::makeChunkOriginID(v, expectedChunk), requests[i].header("X-Signature"));
        EXPECT_TRUE(requests[i].body.empty());
    }
    EXPECT_FALSE(heldAtService('a'));
    EXPECT_FALSE(heldAtService('b'));
    EXPECT_EQ(0, count("ChunkInfo"));
    EXPECT_EQ(1, count("StoredFileVersion"));
    EXPECT_EQ(Counters(1, 1), counters());
}

TEST_F(VersionDeletionTest, ARefusedChunkKeepsEverythingLocalAndARetryFinishesTheJob) {
    const StoredFileVersion v = storedWithChunks(3);
    // The second DELETE fails, so the deletion stops with 'a' released, 'b' refused and 'c' still
    // held.
    service->scriptDeleteReply(2, ScriptedReply::jsonError(503, "storage node unavailable"));
    StoredFileVersionStore versions(&session);
    EXPECT_FALSE(versions.deleteFileVersion(identity, v));
    // The ".2" is the ordinal of the refused chunk, and the text after the dash is the message
    // from the service's reply.
    EXPECT_EQ("Request to delete chunk originID '" + file.fileInfoGUID + "." + std::to_string(v.id) +
                  ".2' failed - storage node unavailable",
              versions.getLastError());
    // All three chunk rows stay, even the one for released 'a', so a retry still has the full list
    // to work from.
    EXPECT_EQ(3, count("ChunkInfo"));
    EXPECT_EQ(1, count("StoredFileVersion"));
    EXPECT_EQ(1, count("StoredFileVersion", "status = 1")); // withdrawn: no restore reads it
    EXPECT_EQ(Counters(1, 1), counters());
    EXPECT_FALSE(heldAtService('a')); // released before the refusal
    EXPECT_TRUE(heldAtService('b'));
    EXPECT_TRUE(heldAtService('c'));

    service->clearRequests();
    // The retry uses the same record, which still says stored although the row has been withdrawn.
    // The deletion accepts it and goes through all the chunks again.
    ASSERT_TRUE(versions.deleteFileVersion(identity, v)) << versions.getLastError();
    EXPECT_EQ(3u, service->requests().size()); // the released chunk is asked for again, and answered 200
    EXPECT_EQ(0, count("ChunkInfo"));
    EXPECT_EQ(0, count("StoredFileVersion"));
    // With its only version gone, the file's latest number and count both go back to 0.
    EXPECT_EQ(Counters(0, 0), counters());
    EXPECT_FALSE(heldAtService('b'));
    EXPECT_FALSE(heldAtService('c'));
}

TEST_F(VersionDeletionTest, AChunkSharedWithAnotherVersionStaysHeldForIt) {
    const StoredFileVersion v = storedWithChunks(1);
    DoubleChunk other = *service->chunk(identity.vaultringID, zarv::test::chunkID('a').str(), zarv::ChunkTypeData);
    // The chunk now has two holders under the same user, told apart only by their origin ids.
    // Releasing by user alone would drop both.
    other.holders = {{other.owner, other.signature}, {other.owner, "other.1.1"}};
    service->storeChunk(identity.vaultringID, zarv::test::chunkID('a').str(), zarv::ChunkTypeData, other);

    StoredFileVersionStore versions(&session);
    ASSERT_TRUE(versions.deleteFileVersion(identity, v)) << versions.getLastError();
    // An ASSERT is needed, as the next statement dereferences the optional returned for this
    // chunk.
    ASSERT_TRUE(heldAtService('a'));
    const auto holders =
        service->chunk(identity.vaultringID, zarv::test::chunkID('a').str(), zarv::ChunkTypeData)->holders;
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>{{other.owner, "other.1.1"}}), holders);
}

TEST_F(VersionDeletionTest, DeletingTheNewestVersionLetsTheNextOneReuseItsNumber) {
    add(StoredFileVersion::StatusStored);
    // Without chunks there is nothing to release at the service, so the test is about the numbers
    // alone. This version has number 2.
    const StoredFileVersion newest = storedWithChunks(0);
    StoredFileVersionStore versions(&session);
    ASSERT_TRUE(versions.deleteFileVersion(identity, newest));
    EXPECT_EQ(Counters(1, 1), counters());
    // The next number follows the latest one left, so 1 leads to 2 again. A version number by
    // itself therefore does not identify one version for good.
    EXPECT_EQ(2, add(StoredFileVersion::StatusStoring).versionNumber);
}

} // namespace
