/*
 * Checks how pending chunk data is parked: a row in the PendingData table together with a file in
 * the data folder whose name starts with "tmp". The fixture adds through the store, then looks at
 * both halves apart from it, at rows by plain SQL on the shared session and at files by comparing
 * the folder with an earlier listing. The tests follow copies through adding, replacing, reading,
 * processing and deleting, with and without a caller's transaction. The last test upgrades an old
 * table.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/pending/PendingDataStore.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/Folders.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <sys/stat.h>

using zarv::test::chunkID;
using zarv::data::PendingData;
using zarv::data::PendingDataStore;

using namespace Poco::Data::Keywords;

namespace {

const zarv::UserID kOwner("00000004-0004-0004-0004-000000000004");

class PendingDataStoreTest : public zarv::test::RingFixture {
protected:
    void SetUp() override {
        RingFixture::SetUp();
        // The folder must exist before parkedFiles() lists it, since a Poco::DirectoryIterator on
        // a missing folder throws.
        Poco::File(zarv::getDataPath()).createDirectories();
        filesBefore = parkedFiles();
    }

    // Takes the declared size apart from the bytes, so a test can announce a size the stream
    // doesn't have. The replication count is fixed at 2, which the read-back test relies on.
    bool add(unsigned chunk, zarv::ChunkType type, const std::string& signature, const std::string& bytes,
             std::int32_t size) {
        std::istringstream in(bytes);
        return store.addPendingData(chunkID(chunk), type, size, 2, kOwner, signature, in);
    }
    bool add(unsigned chunk, zarv::ChunkType type, const std::string& signature, const std::string& bytes) {
        return add(chunk, type, signature, bytes, static_cast<std::int32_t>(bytes.size()));
    }

    // The parked files of the data folder that this test made.
    std::set<std::string> newFiles() {
        std::set<std::string> files = parkedFiles();
        for (const std::string& before : filesBefore) {
            files.erase(before);
        }
        return files;
    }

    std::string pathOf(unsigned chunk, zarv::ChunkType type, const std::string& signature) {
        std::string path;
        session << "SELECT path FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND signature = ?",
            bind(chunkID(chunk).str()), bind(static_cast<int>(type)), bind(signature), into(path), now;
        return path;
    }

    std::string read(unsigned chunk, zarv::ChunkType type, const std::string& signature) {
        std::ostringstream out;
        EXPECT_TRUE(store.readPendingData(chunkID(chunk), type, signature, out)) << store.getLastError();
        return out.str();
    }

    static std::set<std::string> parkedFiles() {
        std::set<std::string> files;
        for (Poco::DirectoryIterator it(zarv::getDataPath()), end; it != end; ++it) {
            // rfind() with start position 0 can match at index 0 alone, so this is a prefix test
            // on the name.
            if (it.name().rfind("tmp", 0) == 0) {
                files.insert(it.path().toString());
            }
        }
        return files;
    }

    // The listing that newFiles() subtracts. The tests that loop over replacement cases take it
    // again for each case, so files of earlier cases don't count.
    std::set<std::string> filesBefore;
    PendingDataStore store{&session};
};

TEST_F(PendingDataStoreTest, AStreamOfAnotherSizeParksNothing) {
    EXPECT_FALSE(add(1, zarv::ChunkTypeData, "sig", "abc", 4));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PendingData"), 0);
    EXPECT_TRUE(newFiles().empty());
}

TEST_F(PendingDataStoreTest, ParkedFilesLieInTheDataFolderForTheUserOnly) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "bytes")) << store.getLastError();
    const std::string path = pathOf(1, zarv::ChunkTypeData, "sig");
    // The parent of a file path ends in a separator, so the data path is turned into a directory
    // path too; otherwise the same folder could differ by a trailing slash.
    EXPECT_EQ(Poco::Path(path).parent().toString(), Poco::Path::forDirectory(zarv::getDataPath()).toString());
    EXPECT_EQ(Poco::Path(path).getFileName().rfind("tmp", 0), 0u);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Masking with 0777 drops the file type bits; 0600 is read and write for the owner and nothing
    // for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(read(1, zarv::ChunkTypeData, "sig"), "bytes");
}

struct ReplacementCase {
    const char* name;
    zarv::ChunkType type;
    const char* firstSignature;
    const char* secondSignature;
    std::vector<std::string> keptSignatures;
};

// Two adds to one chunk, the second with new bytes. Data under s1 and s2 ends with two rows, a
// MainUserProfile chunk with s2 alone, and data added twice under s1 with one row that reads
// "second".
TEST_F(PendingDataStoreTest, DataChunksKeepOneCopyPerSignatureAndMetadataOnlyTheNewest) {
    const ReplacementCase cases[] = {
        {"data, two signatures", zarv::ChunkTypeData, "s1", "s2", {"s1", "s2"}},
        {"metadata, two signatures", zarv::ChunkTypeMainUserProfile, "s1", "s2", {"s2"}},
        {"data, one signature", zarv::ChunkTypeData, "s1", "s1", {"s1"}},
    };
    unsigned chunk = 10;
    for (const ReplacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++chunk;
        filesBefore = parkedFiles();
        ASSERT_TRUE(add(chunk, c.type, c.firstSignature, "first")) << store.getLastError();
        ASSERT_TRUE(add(chunk, c.type, c.secondSignature, "second")) << store.getLastError();
        std::vector<PendingData> rows;
        ASSERT_TRUE(store.getPendingDataForChunk(chunkID(chunk), c.type, rows));
        std::vector<std::string> signatures;
        std::set<std::string> paths;
        for (const PendingData& row : rows) {
            signatures.push_back(row.signature);
            paths.insert(pathOf(chunk, c.type, row.signature));
        }
        std::sort(signatures.begin(), signatures.end());
        EXPECT_EQ(signatures, c.keptSignatures);
        // Equality works both ways: a replaced file left behind would be an extra entry in
        // newFiles(), and a row whose file is gone an extra entry in paths.
        EXPECT_EQ(newFiles(), paths);
        EXPECT_EQ(read(chunk, c.type, c.secondSignature), "second");
    }
}

TEST_F(PendingDataStoreTest, AFailedMetadataAddKeepsTheOlderCopy) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeMainUserProfile, "old", "older copy"));
    const std::set<std::string> parked = newFiles();
    // The trigger makes later inserts into PendingData fail while deletes still pass, so a store
    // that takes the old row out before inserting has to bring it back.
    session << "CREATE TRIGGER refuse BEFORE INSERT ON PendingData BEGIN SELECT RAISE(ABORT, 'refused'); END", now;
    EXPECT_FALSE(add(1, zarv::ChunkTypeMainUserProfile, "new", "newer copy"));
    EXPECT_NE(store.getLastError().find("refused"), std::string::npos) << store.getLastError();
    // The same set as before the failed add: the new copy's file was taken away again and the old
    // one is still there.
    EXPECT_EQ(newFiles(), parked);
    EXPECT_EQ(read(1, zarv::ChunkTypeMainUserProfile, "old"), "older copy");
}

// The rollback brings the old row back, and that row needs its file. A replaced file must
// therefore stay on disk as long as a transaction opened by the caller can still be undone.
TEST_F(PendingDataStoreTest, InACallersTransactionTheReplacedFileStaysForItsRollback) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeMainUserProfile, "old", "older copy"));
    session.begin();
    ASSERT_TRUE(add(1, zarv::ChunkTypeMainUserProfile, "new", "newer copy"));
    session.rollback();
    EXPECT_EQ(read(1, zarv::ChunkTypeMainUserProfile, "old"), "older copy");
}

TEST_F(PendingDataStoreTest, ReplacedFilesGoOnlyAfterTheCallersCommit) {
    struct Case {
        const char* name;
        bool guard;  // the project's guard, or the framework's own begin
        bool commit; // only through the guard: its commit runs the removal
    };
    const Case cases[] = {
        {"guard, rolled back", true, false},
        {"session.begin(), rolled back", false, false},
        {"guard, committed", true, true},
    };
    unsigned chunk = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++chunk;
        filesBefore = parkedFiles();
        ASSERT_TRUE(add(chunk, zarv::ChunkTypeMainUserProfile, "old", "older copy"));
        const std::string oldPath = pathOf(chunk, zarv::ChunkTypeMainUserProfile, "old");
        std::string newPath;
        {
            // The optional lets one block serve both styles. A guard that was not committed rolls
            // back when it is destroyed at the end of the block, so the checks after the block see
            // a finished transaction.
            std::optional<zarv::data::PocoTransactionHelper> guard;
            if (c.guard) {
                guard.emplace(session);
            } else {
                session.begin();
            }
            ASSERT_TRUE(add(chunk, zarv::ChunkTypeMainUserProfile, "new", "newer copy")) << store.getLastError();
            newPath = pathOf(chunk, zarv::ChunkTypeMainUserProfile, "new");
            EXPECT_TRUE(Poco::File(oldPath).exists()) << "removed before the commit";
            if (c.commit) {
                guard->commit();
            } else if (!c.guard) {
                session.rollback();
            }
        }
        if (c.commit) {
            EXPECT_EQ(newFiles(), std::set<std::string>{newPath});
            EXPECT_EQ(read(chunk, zarv::ChunkTypeMainUserProfile, "new"), "newer copy");
            std::vector<PendingData> rows;
            ASSERT_TRUE(store.getPendingDataForChunk(chunkID(chunk), zarv::ChunkTypeMainUserProfile, rows));
            EXPECT_EQ(rows.size(), 1u);
        } else {
            // This needs both halves: the old row restored by the rollback and its file never
            // removed.
            EXPECT_EQ(read(chunk, zarv::ChunkTypeMainUserProfile, "old"), "older copy");
            EXPECT_EQ(newFiles(), std::set<std::string>{oldPath}) << "the rolled-back copy's file stays";
        }
    }
}

// The file half of a delete fails here: the call answers false and leaves a message, yet the row
// is gone and is not put back, so a second call would find nothing to delete.
TEST_F(PendingDataStoreTest, AFileThatCannotBeRemovedIsReportedAndItsRowIsGone) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "stuck"));
    const std::string path = pathOf(1, zarv::ChunkTypeData, "sig");
    // A non-empty folder can't be removed as a file, not even by root.
    Poco::File(path).remove();
    Poco::File(path).createDirectory();
    std::ofstream(path + "/inside") << "x";
    EXPECT_FALSE(store.deletePendingData(chunkID(1), zarv::ChunkTypeData, "sig"));
    EXPECT_FALSE(store.getLastError().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM PendingData"), 0);
    // Removes the folder with its content; it carries a tmp name and would otherwise stay in the
    // data folder after the test.
    Poco::File(path).remove(true);
}

// When the recorded path leads nowhere, a file of the same name in the current data folder is used
// instead. Only if that is gone as well does the read fail, with an error of its own.
TEST_F(PendingDataStoreTest, AFileMovedIntoTheDataFolderIsStillRead) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "moved"));
    const std::string path = pathOf(1, zarv::ChunkTypeData, "sig");
    // The row recorded under another (older) data folder.
    session << "UPDATE PendingData SET path = ?", bind("/elsewhere/older-data/" + Poco::Path(path).getFileName()),
        now;
    EXPECT_EQ(read(1, zarv::ChunkTypeData, "sig"), "moved");

    Poco::File(path).remove();
    std::ostringstream out;
    EXPECT_FALSE(store.readPendingData(chunkID(1), zarv::ChunkTypeData, "sig", out));
    EXPECT_EQ(store.getLastError(), "backing file missing");
}

TEST_F(PendingDataStoreTest, AChangedFileIsASizeMismatch) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "12345"));
    std::ofstream(pathOf(1, zarv::ChunkTypeData, "sig"), std::ios::app) << "6";
    std::ostringstream out;
    EXPECT_FALSE(store.readPendingData(chunkID(1), zarv::ChunkTypeData, "sig", out));
    EXPECT_EQ(store.getLastError(), "size mismatch");
    // A second store, so that the message checked below can't be left over from the read above.
    PendingDataStore other(&session);
    EXPECT_FALSE(other.processPendingData(chunkID(1), zarv::ChunkTypeData, "sig",
                                          [](std::int32_t, std::istream&) { return true; }));
    EXPECT_EQ(other.getLastError(), "size mismatch");
}

// The callback gets the recorded size, 7, and a stream with the bytes, and its answer becomes the
// result. The second round finds the data again, so answering true doesn't use up the row.
TEST_F(PendingDataStoreTest, ProcessingAnswersTheCallbacksAnswer) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "payload"));
    for (bool answer : {true, false}) {
        std::int32_t seenSize = -1;
        std::string seen;
        EXPECT_EQ(answer, store.processPendingData(chunkID(1), zarv::ChunkTypeData, "sig",
                                                   [&](std::int32_t size, std::istream& in) {
                                                       seenSize = size;
                                                       std::getline(in, seen);
                                                       return answer;
                                                   }));
        EXPECT_EQ(seenSize, 7);
        EXPECT_EQ(seen, "payload");
    }
    // Chunk 2 has no row. The result is false here too, but the error is empty, which tells this
    // case from a failure such as a size mismatch.
    EXPECT_FALSE(store.processPendingData(chunkID(2), zarv::ChunkTypeData, "sig",
                                          [](std::int32_t, std::istream&) { return true; }));
    EXPECT_TRUE(store.getLastError().empty());
}

TEST_F(PendingDataStoreTest, ReadingBackRecordsCountsAndTotals) {
    std::int64_t total = -1;
    ASSERT_TRUE(store.getPendingDataTotalSize(total));
    EXPECT_EQ(total, 0);

    PendingData unknown;
    // Finding no row is still a success: the call answers true, and a caller has to look at found
    // to know whether the other fields mean anything.
    ASSERT_TRUE(store.getPendingData(chunkID(9), zarv::ChunkTypeData, "sig", unknown));
    EXPECT_FALSE(unknown.found);
    EXPECT_EQ(unknown.chunkType, zarv::ChunkTypeUnknown);
    EXPECT_EQ(unknown.replicationCount, 0);
    EXPECT_EQ(unknown.size, 0);

    ASSERT_TRUE(add(1, zarv::ChunkTypeEmailMapping, "sig", "four"));
    PendingData known;
    ASSERT_TRUE(store.getPendingData(chunkID(1), zarv::ChunkTypeEmailMapping, "sig", known));
    EXPECT_TRUE(known.found);
    EXPECT_EQ(known.DHT_ID, chunkID(1));
    EXPECT_EQ(known.chunkType, zarv::ChunkTypeEmailMapping);
    EXPECT_EQ(known.ownerID, kOwner);
    EXPECT_EQ(known.replicationCount, 2);
    EXPECT_EQ(known.size, 4);

    // Stored types are not clamped; a NULL replication count reads as 0.
    session << "INSERT INTO PendingData(DHT_ID, replicationCount, ownerID, signature, chunkType, path, size) "
               "VALUES (?, NULL, ?, 'big', 9, '/nowhere', ?)",
        bind(chunkID(2).str()), bind(kOwner.toString()), bind(std::int64_t{1} << 31), now;
    // This size and the one before are 2^31 = 2147483648, one more than std::int32_t can hold.
    session << "INSERT INTO PendingData(DHT_ID, replicationCount, ownerID, signature, chunkType, path, size) "
               "VALUES (?, 1, ?, 'big2', 0, '/nowhere', ?)",
        bind(chunkID(3).str()), bind(kOwner.toString()), bind(std::int64_t{1} << 31), now;
    std::vector<PendingData> all;
    ASSERT_TRUE(store.getAllPendingData(all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].chunkType, 9);
    EXPECT_EQ(all[1].replicationCount, 0);
    std::int32_t rows = 0;
    ASSERT_TRUE(store.getPendingDataCount(rows));
    EXPECT_EQ(rows, 3);
    ASSERT_TRUE(store.getPendingDataTotalSize(total));
    // 4 + 2 * 2147483648 = 4294967300, which a 32-bit sum would cut down to 4.
    EXPECT_EQ(total, (std::int64_t{1} << 32) + 4);
}

TEST_F(PendingDataStoreTest, DeletingRemovesTheRowAndItsFile) {
    ASSERT_TRUE(add(1, zarv::ChunkTypeData, "sig", "gone"));
    const std::string path = pathOf(1, zarv::ChunkTypeData, "sig");
    ASSERT_TRUE(store.deletePendingData(chunkID(1), zarv::ChunkTypeData, "sig"));
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_EQ(count("SELECT COUNT(*) FROM PendingData"), 0);
    // Deleting what is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(store.deletePendingData(chunkID(1), zarv::ChunkTypeData, "sig"));
}

TEST_F(PendingDataStoreTest, AnOlderTableIsReplacedByAnEmptyVersionSixTable) {
    // The fixture's current table has to go first, or creating the old layout under the same name
    // would fail.
    zarv::data::dropTableAndVersion("PendingData", session);
    session << "CREATE TABLE PendingDataMeta (x INT)", now;
    session << "CREATE TABLE PendingData (DHT_ID TEXT NOT NULL, type INT NOT NULL)", now;
    session << "INSERT INTO PendingData VALUES ('a', 1)", now;
    session << "INSERT INTO SchemaVersion(tableName, version) VALUES ('PendingData', 2), ('PendingDataMeta', 1)",
        now;
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(zarv::data::getSchemaVersion("PendingData", session), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PendingData"), 0);
    // sqlite_master keeps the text of the CREATE statement. The old layout had no size column, so
    // finding it there proves that the table was built anew and not just emptied.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%size INT NOT NULL%' AND name = "
                    "'PendingData'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'PendingDataMeta'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SchemaVersion WHERE tableName = 'PendingDataMeta'"), 0);
}

} // namespace
