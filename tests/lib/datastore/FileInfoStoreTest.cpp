/*
 * Tests the catalog's table of files and folders on a real SQLite session: its columns, keys and
 * upgrades, the lookups, the whole and partial writes, the paged reads and the filter that finds
 * changed files. A typical test adds a plan, builds a record with makeFile(), writes it with
 * store() and checks the row through reread() or plain SQL. The dirty mark outlasts the call that
 * sets it, so clearDirty() has to come right before a call whose effect on the mark is checked.
 * The upgrade test uses a database file of its own beside the fixture's.
 */
#include "FileCatalogFixture.h"

#include "sqliteutils/SqliteHandle.h"

#include "datastore/SchemaVersion.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/StringTokenizer.h>

#include <functional>
#include <list>
#include <vector>

using zarv::data::FileInfo;
using zarv::data::FileInfoStore;
using zarv::data::kFileInfoColumns;

using namespace Poco::Data::Keywords;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

class FileInfoStoreTest : public zarv::test::FileCatalogFixture {
protected:
    static std::vector<std::string> columnNames(Poco::Data::Session& s) {
        std::vector<std::string> names;
        std::vector<int> ids;
        std::vector<std::string> types;
        std::vector<int> notNull;
        // SQLite reports NULL as the default of a column that has none, hence the nullable texts.
        std::vector<Poco::Nullable<std::string>> defaults;
        std::vector<int> keys;
        s << "PRAGMA table_info(FileInfo)", into(ids), into(names), into(types), into(notNull), into(defaults),
            into(keys), now;
        return names;
    }

    static std::vector<std::string> listedColumns() {
        // The names come from the same constant the store's code shares, so comparing them with
        // columnNames() shows a column added to only one of the two, or added in another place.
        Poco::StringTokenizer tokens(kFileInfoColumns, ",", Poco::StringTokenizer::TOK_TRIM);
        return std::vector<std::string>(tokens.begin(), tokens.end());
    }

    static std::list<std::string> guids(const std::list<FileInfo>& rows) {
        std::list<std::string> result;
        for (const FileInfo& row : rows) {
            result.push_back(row.fileInfoGUID);
        }
        return result;
    }

    FileInfo backedUp(const std::string& plan, const std::string& guid, const std::string& path) {
        FileInfo info = makeFile(plan, path);
        // A fixed GUID lets a test foretell the order of rows sorted by it. The version count of 1
        // is what makes the file count as backed up in the paged read.
        info.fileInfoGUID = guid;
        info.numVersions = 1;
        info.latestFileVersionNum = 1;
        return store(info);
    }
};

TEST_F(FileInfoStoreTest, NewTableHasTheColumnsInListOrderItsIndexesAndBothUniqueKeys) {
    ASSERT_EQ(19u, listedColumns().size());
    EXPECT_EQ(listedColumns(), columnNames(session));
    EXPECT_EQ(9, zarv::data::getSchemaVersion("FileInfo", session));
    EXPECT_EQ(1, count("sqlite_master", "type = 'index' AND name = 'FileInfo_ParentFileInfoGUID_IDX'"));
    EXPECT_EQ(1, count("sqlite_master", "type = 'index' AND name = 'FileInfo_BackupPlanGUID_HasChanged_IDX'"));

    addPlan("P", "plan");
    const FileInfo first = store(makeFile("P", "C:\\a.txt"));
    FileInfoStore files(&session);
    // createFileInfo() stores under a new GUID, so only the key on plan and path can refuse this
    // row.
    EXPECT_FALSE(files.createFileInfo(makeFile("P", "C:\\a.txt"))); // same plan and path
    // EXPECT_THROW is a macro, and the bare comma before now would split its argument; the lambda
    // keeps the statement in one piece.
    const auto copyEveryRow = [this] { session << "INSERT INTO FileInfo SELECT * FROM FileInfo", now; };
    EXPECT_THROW(copyEveryRow(), Poco::Exception); // same GUID
    EXPECT_EQ(1, count("FileInfo"));
}

TEST_F(FileInfoStoreTest, AVersionTwoTableUpgradedToTheLatestKeepsEveryRow) {
    Poco::Data::Session old(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath() + ".v2");
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(old));
    FileInfoStore oldStore(&old);
    oldStore.createSchema("FileInfo");
    // The old table is built by the store's own steps and stopped at 2. Recording that number
    // below makes initialize() go on from there and not from the start.
    oldStore.upgradeSchema("FileInfo", 2);
    ASSERT_TRUE(zarv::data::setSchemaVersion(2, "FileInfo", old));
    // The columns are named because this old table still has encryptionKeyID and lacks the ones
    // added later, so a bare list of values would depend on its layout.
    old << "INSERT INTO FileInfo(fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
           "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, encryptionKeyID, permissions, "
           "hasChanged, shortName) VALUES('G1', 'P', 3, 'C:\\d', 'd', 2, 1, NULL, 0, 0, 1000, 'key', 7, 1, 'D~1'), "
           "('G2', 'P', 4, 'C:\\d\\f', 'f', 1, 1, 'G1', 2, 2, 2000, 'key', 8, 0, NULL)",
        now;

    ASSERT_TRUE(oldStore.initialize()) << oldStore.getLastError();

    EXPECT_EQ(9, zarv::data::getSchemaVersion("FileInfo", old));
    FileInfo folder;
    FileInfo file;
    ASSERT_TRUE(oldStore.getFileInfo("G1", folder));
    ASSERT_TRUE(oldStore.getFileInfo("G2", file));
    EXPECT_EQ("D~1", folder.shortName);
    EXPECT_EQ(FileInfo::Folder, folder.type);
    EXPECT_EQ(7, folder.permissions);
    EXPECT_TRUE(folder.hasChanged);
    EXPECT_EQ("G1", file.parentFileInfoGUID);
    EXPECT_EQ(2, file.numVersions);
    // Neither row had these columns at version 2, so the upgrade has to supply the values: the
    // status change date is taken from the modified date, and the rest get fixed ones.
    for (const FileInfo& row : {folder, file}) {
        EXPECT_EQ(row.lastModifiedDate, row.lastStatusChangeDate);
        EXPECT_TRUE(row.isMonitored);
        EXPECT_FALSE(row.latestSkippedFlag);
        EXPECT_EQ(0, row.latestFileSize);
        EXPECT_FALSE(row.doNotSkipFlag);
    }
    // A Timestamp counts microseconds, so the 2000 seconds in the row are multiplied by
    // resolution(), which is a million.
    EXPECT_EQ(Poco::DateTime(Poco::Timestamp(2000 * Poco::Timestamp::resolution())), file.lastModifiedDate);
    EXPECT_EQ(listedColumns(), columnNames(old)); // without encryptionKeyID
    // SQLite drops a table's indexes together with the table, so an upgrade that rebuilds the
    // table has to create this one again.
    int indexes = 0;
    old << "SELECT COUNT(*) FROM sqlite_master WHERE name = 'FileInfo_ParentFileInfoGUID_IDX'", into(indexes), now;
    EXPECT_EQ(1, indexes);
}

TEST_F(FileInfoStoreTest, ARecordRoundTripsThroughBothLookupsWithEmptyTextsAsNull) {
    addPlan("P", "plan");
    FileInfo info = makeFile("P", "C:\\top");
    info.fileInfoGUID = "G";
    info.name = "";
    info.fileTypeID = 9;
    info.latestFileVersionNum = 4;
    info.numVersions = 3;
    info.permissions = 0x20;
    info.hasChanged = true;
    info.shortName = "TOP~1";
    info.lastModifiedDate = Poco::DateTime(2013, 3, 4, 5, 6, 7, 890);
    info.lastStatusChangeDate = Poco::DateTime(2014, 1, 1);
    info.latestSkippedFlag = true;
    info.latestFileSize = 5 * kMiB;
    info.doNotSkipFlag = true;
    info.isMonitored = false;
    store(info);
    // The missing parent is stored as NULL and not as an empty text; the same row is then found as
    // a root at the end of the test.
    EXPECT_EQ(1, count("FileInfo", "name IS NULL AND parentFileInfoGUID IS NULL"));

    FileInfoStore files(&session);
    FileInfo byGuid;
    FileInfo byPath;
    ASSERT_TRUE(files.getFileInfo("G", byGuid));
    // This lookup takes the path first and the plan second. Both are texts, so swapped arguments
    // would compile and simply find nothing.
    ASSERT_TRUE(files.getFileInfo("C:\\top", "P", byPath));
    // Both lookups are held to the same list, so a column read by only one of them, or read into
    // the wrong field, shows up here.
    for (const FileInfo& read : {byGuid, byPath}) {
        EXPECT_TRUE(read.isValid());
        EXPECT_EQ("", read.name);
        EXPECT_EQ("", read.parentFileInfoGUID);
        EXPECT_EQ(9, read.fileTypeID);
        EXPECT_EQ(4, read.latestFileVersionNum);
        EXPECT_EQ(3, read.numVersions);
        EXPECT_EQ(0x20, read.permissions);
        EXPECT_TRUE(read.hasChanged);
        EXPECT_EQ("TOP~1", read.shortName);
        EXPECT_EQ(Poco::DateTime(2013, 3, 4, 5, 6, 7), read.lastModifiedDate); // fractions dropped
        EXPECT_EQ(Poco::DateTime(2014, 1, 1), read.lastStatusChangeDate);
        EXPECT_TRUE(read.latestSkippedFlag);
        EXPECT_EQ(5 * kMiB, read.latestFileSize);
        EXPECT_TRUE(read.doNotSkipFlag);
        EXPECT_FALSE(read.isMonitored);
    }
    std::list<FileInfo> roots{FileInfo()};
    ASSERT_TRUE(files.getRootFileInfos(roots));
    EXPECT_EQ((std::list<std::string>{"", "G"}), guids(roots)); // appended, not cleared
}

TEST_F(FileInfoStoreTest, ADateJustBeforeTheEpochIsTruncatedTowardZero) {
    addPlan("P", "plan");
    FileInfo info = makeFile("P", "C:\\old");
    // This is half a second before 1970, or -0.5. Cutting toward zero stores 0, while rounding
    // down would store -1, the value the variable below starts with.
    info.lastModifiedDate = Poco::DateTime(1969, 12, 31, 23, 59, 59, 500);
    const FileInfo stored = store(info);
    int seconds = -1;
    session << "SELECT lastModifiedDate FROM FileInfo", into(seconds), now;
    EXPECT_EQ(0, seconds);
    EXPECT_EQ(Poco::DateTime(1970, 1, 1), reread(stored.fileInfoGUID).lastModifiedDate);
}

TEST_F(FileInfoStoreTest, AnUnknownKeyIsNotFoundWithoutAnError) {
    FileInfoStore files(&session);
    FileInfo out;
    // False alone can mean a missing row or a failed query; the empty error text is what tells the
    // caller that the row is just not there.
    EXPECT_FALSE(files.getFileInfo("nothing", out));
    EXPECT_FALSE(files.getFileInfo("C:\\nothing", "P", out));
    EXPECT_FALSE(out.isValid());
    EXPECT_TRUE(files.getLastError().empty());
}

TEST_F(FileInfoStoreTest, TheCachedGuidLookupAnswersEachKeyWithItsOwnRow) {
    addPlan("P", "plan");
    const FileInfo a = store(makeFile("P", "C:\\a"));
    const FileInfo b = store(makeFile("P", "C:\\b"));
    FileInfoStore files(&session);
    // Repeated rounds make the lookup run again right after a hit on another key and after a miss,
    // so a binding or a result left over from the call before would give a wrong row.
    for (int round = 0; round < 3; ++round) {
        FileInfo readA;
        FileInfo readB;
        FileInfo none;
        ASSERT_TRUE(files.getFileInfo(a.fileInfoGUID, readA));
        ASSERT_TRUE(files.getFileInfo(b.fileInfoGUID, readB));
        EXPECT_FALSE(files.getFileInfo("missing", none));
        EXPECT_EQ("C:\\a", readA.sourcePath);
        EXPECT_EQ("C:\\b", readB.sourcePath);
        EXPECT_FALSE(none.isValid());
    }
}

TEST_F(FileInfoStoreTest, CreateGivesNewGuidsStoresAllOrNothingAndMarksDirty) {
    addPlan("P", "plan");
    clearDirty();
    FileInfoStore files(&session);
    std::vector<FileInfo> none;
    // An empty batch succeeds without writing, so the catalog must not be marked dirty.
    EXPECT_TRUE(files.createFileInfo(none));
    EXPECT_FALSE(isDirty());

    std::vector<FileInfo> batch{makeFile("P", "C:\\1"), makeFile("P", "C:\\2"), makeFile("P", "C:\\3")};
    // The batch form writes its new GUIDs back into the records, even over one the caller has set.
    batch[0].fileInfoGUID = "caller's";
    ASSERT_TRUE(files.createFileInfo(batch)) << files.getLastError();
    EXPECT_TRUE(isDirty());
    EXPECT_EQ(3, count("FileInfo"));
    for (const FileInfo& info : batch) {
        // A UUID as text has 32 hex digits and 4 hyphens.
        EXPECT_EQ(36u, info.fileInfoGUID.size());
        EXPECT_EQ(info.sourcePath, reread(info.fileInfoGUID).sourcePath);
    }

    FileInfo single = makeFile("P", "C:\\4");
    single.fileInfoGUID = "kept";
    ASSERT_TRUE(files.createFileInfo(single));
    // The single form also stores under a new GUID but leaves the caller's record as it was, so
    // the record does not name its own row. A caller that needs the key has to use the batch form
    // or look the row up by path.
    EXPECT_EQ("kept", single.fileInfoGUID);
    EXPECT_EQ(0, count("FileInfo", "fileInfoGUID = 'kept'"));
    EXPECT_EQ(1, count("FileInfo", "sourcePath = 'C:\\4'"));

    // The first record is fine by itself and the second breaks the key on plan and path. The first
    // must go as well, and no transaction may be left open.
    std::vector<FileInfo> clash{makeFile("P", "C:\\5"), makeFile("P", "C:\\5")};
    EXPECT_FALSE(files.createFileInfo(clash));
    EXPECT_FALSE(files.getLastError().empty());
    EXPECT_EQ(0, count("FileInfo", "sourcePath = 'C:\\5'"));
    EXPECT_FALSE(zarv::data::isInTransaction(session));
}

TEST_F(FileInfoStoreTest, EmptyKeyTextsFailTheNotNullConstraints) {
    FileInfoStore files(&session);
    // Empty texts are bound as NULL, so the column constraints refuse them; as empty strings they
    // would be stored.
    EXPECT_FALSE(files.createFileInfo(makeFile("", "C:\\x")));
    EXPECT_FALSE(files.createFileInfo(makeFile("P", "")));
    EXPECT_EQ(0, count("FileInfo"));
}

TEST_F(FileInfoStoreTest, SetWithANewGuidOnAnExistingPathSilentlyReplacesTheOldRow) {
    addPlan("P", "plan");
    const FileInfo old = store(makeFile("P", "C:\\same"));
    FileInfo newer = makeFile("P", "C:\\same");
    // The GUID is new, so the conflict comes from plan and path alone. The old row goes without an
    // error, and whatever still holds the old GUID no longer finds a file under it.
    newer.fileInfoGUID = "new guid";
    newer.numVersions = 5;
    store(newer);
    EXPECT_EQ(1, count("FileInfo"));
    EXPECT_FALSE(reread(old.fileInfoGUID).isValid());
    EXPECT_EQ(5, reread("new guid").numVersions);
}

// A look at the entry writes what it saw over the row in place: the version
// counters a job wrote since the record was read stay, the row keeps its
// place in the table (a walk in stored order does not meet it again), and a
// record whose row is gone is stored whole.
TEST_F(FileInfoStoreTest, TheObservedStateIsWrittenInPlaceOverTheRowsOtherColumns) {
    addPlan("P", "plan");
    FileInfo seen = backedUp("P", "g1", "C:\\seen");
    // This row follows g1 in the table. SQLite normally gives a new row the highest rowid plus
    // one, so a g1 deleted and inserted again would land behind this one, and the rowid comparison
    // below would fail.
    store(makeFile("P", "C:\\later"));
    const auto rowidOf = [&](const std::string& guid) {
        Poco::Int64 rowid = 0;
        // use() takes a non-const reference although the text is only read, hence the cast.
        session << "SELECT rowid FROM FileInfo WHERE fileInfoGUID = ?", use(const_cast<std::string&>(guid)),
            into(rowid), now;
        return rowid;
    };
    const Poco::Int64 rowid = rowidOf("g1");
    // This plays the job that writes while the record is held: the row now says 3 versions and the
    // record still says 1, so writing the whole record would set the count back.
    session << "UPDATE FileInfo SET numVersions = 3, latestFileVersionNum = 3 WHERE fileInfoGUID = 'g1'", now;

    seen.status = 2;
    seen.permissions = 0640;
    seen.lastModifiedDate = Poco::DateTime(2026, 5, 4, 3, 2, 1);
    seen.lastStatusChangeDate = Poco::DateTime(2026, 5, 4, 3, 2, 9);
    seen.hasChanged = true;
    seen.latestFileSize = 77;
    // The in-place write leaves this column out, so the row keeps its empty short name until the
    // record is stored whole further down.
    seen.shortName = "not written";
    FileInfoStore files(&session);
    clearDirty();
    ASSERT_TRUE(files.setObservedState(seen)) << files.getLastError();
    EXPECT_TRUE(isDirty());
    const FileInfo row = reread("g1");
    EXPECT_EQ(2, row.status);
    EXPECT_EQ(0640, row.permissions);
    EXPECT_EQ(seen.lastModifiedDate, row.lastModifiedDate);
    EXPECT_EQ(seen.lastStatusChangeDate, row.lastStatusChangeDate);
    EXPECT_TRUE(row.hasChanged);
    EXPECT_EQ(77, row.latestFileSize);
    EXPECT_EQ(3, row.numVersions) << "the job's counters stay";
    EXPECT_EQ(3, row.latestFileVersionNum);
    EXPECT_EQ("", row.shortName);
    EXPECT_EQ(rowid, rowidOf("g1"));

    ASSERT_TRUE(files.deleteFileInfo(row));
    // With no row to update, the record supplies every column: the count is the record's old 1 and
    // not the job's 3, and the short name is now written.
    ASSERT_TRUE(files.setObservedState(seen)) << files.getLastError();
    const FileInfo again = reread("g1");
    ASSERT_TRUE(again.isValid()) << "a row gone is stored whole";
    EXPECT_EQ(1, again.numVersions);
    EXPECT_EQ("not written", again.shortName);
    EXPECT_EQ(77, again.latestFileSize);
}

TEST_F(FileInfoStoreTest, FlagUpdatesMarkDirtyAndDeletionDoesNot) {
    addPlan("P", "plan");
    const FileInfo info = store(makeFile("P", "C:\\f"));
    FileInfoStore files(&session);
    // Storing the row may have set the mark already, so it is cleared before each call that is
    // checked.
    clearDirty();
    ASSERT_TRUE(files.setHasChanged(info.fileInfoGUID, true));
    EXPECT_TRUE(isDirty());
    clearDirty();
    ASSERT_TRUE(files.setMonitored(info.fileInfoGUID, false));
    EXPECT_TRUE(isDirty());
    EXPECT_TRUE(reread(info.fileInfoGUID).hasChanged);
    EXPECT_FALSE(reread(info.fileInfoGUID).isMonitored);
    clearDirty();
    ASSERT_TRUE(files.deleteFileInfo(info));
    // Deleting is a change to the table as well, yet it leaves the mark alone, so a caller cannot
    // count on it after a deletion.
    EXPECT_FALSE(isDirty());
    EXPECT_EQ(0, count("FileInfo"));
}

// The job's clears (alone, and with the file's closing columns) take effect
// only while the row still is what the job read: for a file that includes
// the size, which the monitor records for new content under the old time.
TEST_F(FileInfoStoreTest, CompareAndClearLeavesTheMarkOfARowChangedSinceItWasRead) {
    struct Case {
        const char* name;
        FileInfo::Types type;
        // This is applied to the stored row between the job's read and its clear. A plain function
        // pointer is enough, since none of the lambdas captures anything.
        void (*change)(FileInfo&);
        bool cleared;
    };
    const auto resized = [](FileInfo& row) { row.latestFileSize += 1; };
    // Each case changes at most one thing: the time moves by a second, the mode goes from 0100644
    // to 0100744, the status from 1 to 2. The same growth in size keeps a file's mark but not a
    // link's, as a link's size is not compared.
    const Case cases[] = {
        {"unchanged", FileInfo::File, [](FileInfo&) {}, true},
        {"size only", FileInfo::File, resized, false},
        {"a link's size", FileInfo::SymbolicLink, resized, true},
        {"modified", FileInfo::File, [](FileInfo& row) { row.lastModifiedDate += Poco::Timespan(1, 0); }, false},
        {"mode", FileInfo::File, [](FileInfo& row) { row.permissions ^= 0100; }, false},
        {"status", FileInfo::File, [](FileInfo& row) { row.status = 2; }, false},
    };
    addPlan("P", "plan");
    FileInfoStore files(&session);
    // Both ways to clear go through the same cases, so the condition in one cannot drift away from
    // the other.
    const std::function<bool(const FileInfo&)> clears[] = {
        [&](const FileInfo& read) { return files.clearHasChangedIfUnchanged(read); },
        [&](const FileInfo& read) { return files.closeBackedUpFile(read, 1, false, true); },
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const auto& clear : clears) {
            // The label relies on there being exactly two clears and on n growing by one in each
            // round: even numbers are the clear alone, odd ones the closing write. A third clear
            // would make it wrong.
            SCOPED_TRACE(std::string(c.name) + (n % 2 ? ", closing" : ", alone"));
            FileInfo read = makeFile("plan", "/data/f" + std::to_string(n++), c.type);
            read.hasChanged = true;
            read.status = 1;
            read.permissions = 0100644;
            read.latestFileSize = 2000;
            read.lastModifiedDate = Poco::DateTime(2020, 5, 6, 7, 8, 9);
            // The record is taken back as stored, so the clear compares values in the form the row
            // holds.
            read = store(read);
            FileInfo meanwhile = read;
            c.change(meanwhile);
            ASSERT_TRUE(files.setFileInfo(meanwhile));
            // The call succeeds even where the mark stays, so its result does not tell whether the
            // row was cleared; only the row does.
            ASSERT_TRUE(clear(read));
            EXPECT_EQ(!c.cleared, reread(read.fileInfoGUID).hasChanged);
        }
    }
}

TEST_F(FileInfoStoreTest, TheJobsOwnColumnsAreWrittenAlone) {
    addPlan("P", "plan");
    FileInfoStore files(&session);
    FileInfo row = makeFile("plan", "/data/f");
    row.hasChanged = true;
    row.lastModifiedDate = Poco::DateTime(2020, 5, 6, 7, 8, 9);
    row = store(row);
    clearDirty();
    ASSERT_TRUE(files.setLatestSizeAndSkipped(row.fileInfoGUID, 12345, true));
    EXPECT_TRUE(isDirty());
    const FileInfo after = reread(row.fileInfoGUID);
    EXPECT_EQ(12345, after.latestFileSize);
    EXPECT_TRUE(after.latestSkippedFlag);
    // Mark, date and mode have to stay, since the monitor may have changed them while the job was
    // at work.
    EXPECT_TRUE(after.hasChanged);
    EXPECT_EQ(row.lastModifiedDate, after.lastModifiedDate);
    EXPECT_EQ(row.permissions, after.permissions);

    // The row is written only when one of the two values differs from it.
    session << "CREATE TEMP TABLE RowWrites (n INT)", now;
    // SQLite fires this for every row an UPDATE reaches, even when the new values equal the old
    // ones, so no new entry means that the statement left the row out.
    session << "CREATE TEMP TRIGGER CountRowWrites AFTER UPDATE ON FileInfo BEGIN INSERT INTO RowWrites VALUES (1); END",
        now;
    struct Write {
        std::int64_t size;
        bool skipped;
        bool written;
    };
    // The order matters, as each write starts from what the one before left. The row holds 12345
    // and true, so the first is no change, the second turns the flag, the third repeats it, the
    // fourth changes the size and the last the flag again.
    for (const Write& write : {Write{12345, true, false}, Write{12345, false, true}, Write{12345, false, false},
                               Write{99, false, true}, Write{99, true, true}}) {
        int before = 0, writes = 0;
        session << "SELECT COUNT(*) FROM RowWrites", into(before), now;
        ASSERT_TRUE(files.setLatestSizeAndSkipped(row.fileInfoGUID, write.size, write.skipped));
        session << "SELECT COUNT(*) FROM RowWrites", into(writes), now;
        EXPECT_EQ(write.written, writes > before) << write.size << " " << write.skipped;
        const FileInfo stored = reread(row.fileInfoGUID);
        EXPECT_EQ(write.size, stored.latestFileSize);
        EXPECT_EQ(write.skipped, stored.latestSkippedFlag);
    }
}

TEST_F(FileInfoStoreTest, ListReadsSelectTheirRowsAndAppend) {
    addPlan("P", "plan");
    addPlan("Q", "other");
    const FileInfo folder = store(makeFile("P", "C:\\d", FileInfo::Folder));
    FileInfo child = makeFile("P", "C:\\d\\f");
    child.parentFileInfoGUID = folder.fileInfoGUID;
    child = store(child);
    const FileInfo link = store(makeFile("P", "C:\\l", FileInfo::SymbolicLink));
    // The path is the same as the child's, but the plan differs, so a read that ignored the plan
    // would return both.
    const FileInfo other = store(makeFile("Q", "C:\\d\\f"));

    FileInfoStore files(&session);
    std::list<FileInfo> rows;
    ASSERT_TRUE(files.getChildFiles(folder.fileInfoGUID, rows));
    EXPECT_EQ((std::list<std::string>{child.fileInfoGUID}), guids(rows));
    rows.clear();
    // Plan P holds a folder, a file and a link. Only the file counts here, while
    // getFileInfosForPlan() below returns all three.
    ASSERT_TRUE(files.getPlanFiles("P", rows));
    EXPECT_EQ((std::list<std::string>{child.fileInfoGUID}), guids(rows));
    ASSERT_TRUE(files.getAllFiles(rows));
    EXPECT_EQ(3u, rows.size()); // appended: child, then both files
    rows.clear();
    ASSERT_TRUE(files.getFileInfosForPlan("P", rows));
    EXPECT_EQ(3u, rows.size());
    rows.clear();
    // Here the plan comes first and the path second, the other way round from getFileInfo().
    ASSERT_TRUE(files.getFileInfosByPath("Q", "C:\\d\\f", rows));
    EXPECT_EQ((std::list<std::string>{other.fileInfoGUID}), guids(rows));
    rows.clear();
    ASSERT_TRUE(files.getAllFileInfos(rows));
    EXPECT_EQ(4u, rows.size());
    EXPECT_EQ(FileInfo::SymbolicLink, reread(link.fileInfoGUID).type);
}

TEST_F(FileInfoStoreTest, BackedUpFilesComeInKeysetPagesOfTwoOneThenNone) {
    addPlan("P", "plan");
    addPlan("Q", "other");
    // The rows are stored as b, a, c, so pages in GUID order cannot be mistaken for pages in
    // stored order.
    backedUp("P", "b", "C:\\b");
    backedUp("P", "a", "C:\\a");
    backedUp("P", "c", "C:\\c");
    // This row and the next two must stay out: one has no version, one is a folder, and one
    // belongs to another plan. The last has the GUID "0", which sorts before "a" and would open
    // the first page if the plan were ignored.
    store(makeFile("P", "C:\\never backed up"));
    FileInfo folder = makeFile("P", "C:\\folder", FileInfo::Folder);
    folder.numVersions = 1;
    store(folder);
    backedUp("Q", "0", "C:\\q");

    FileInfoStore files(&session);
    // A record that is not valid asks for the first page; after that each call leaves the last row
    // it returned here, and the next page starts behind it.
    FileInfo cursor;
    std::list<std::list<std::string>> pages;
    for (int page = 0; page < 3; ++page) {
        std::list<FileInfo> rows;
        ASSERT_TRUE(files.getBackedUpFilesPage("P", 2, cursor, rows));
        pages.push_back(guids(rows));
        if (!rows.empty()) {
            EXPECT_TRUE(cursor.isValid());
            EXPECT_EQ(rows.back().fileInfoGUID, cursor.fileInfoGUID);
        }
    }
    EXPECT_EQ((std::list<std::list<std::string>>{{"a", "b"}, {"c"}, {}}), pages);
    // The empty page makes the cursor invalid again, which is also how a walk begins, so a loop
    // has to stop there and not call once more.
    EXPECT_FALSE(cursor.isValid());
}

// The plain files of every plan, or every row of one plan.
TEST_F(FileInfoStoreTest, RowsComeInStoredOrderInPagesOfTwoThenNone) {
    addPlan("P", "plan");
    addPlan("Q", "other");
    // The rows go in as 3, 9, 1, 8, 2, which is neither GUID nor path order, so the pages below
    // can only come from the order of storing.
    const auto named = [&](const std::string& guid, const std::string& plan, const std::string& path,
                           FileInfo::Types type = FileInfo::File) {
        FileInfo info = makeFile(plan, path, type);
        info.fileInfoGUID = guid;
        store(info);
    };
    named("3", "P", "C:\\z");
    named("9", "P", "C:\\folder", FileInfo::Folder);
    named("1", "Q", "C:\\a");
    named("8", "P", "C:\\link", FileInfo::SymbolicLink);
    named("2", "P", "C:\\m");

    FileInfoStore files(&session);
    std::int64_t cursor = 0;
    std::list<std::list<std::string>> pages;
    std::int64_t before = -1;
    for (int page = 0; page < 3; ++page) {
        std::list<FileInfo> rows;
        // After the loop this holds the cursor that was passed in for the empty page. That page
        // leaves it unchanged, unlike getBackedUpFilesPage(), so a later call can pick up rows
        // added since.
        before = cursor;
        ASSERT_TRUE(files.getFilesPage(2, cursor, rows)) << files.getLastError();
        pages.push_back(guids(rows));
    }
    // Folder 9 and link 8 are passed over without using up room on a page, so the first page still
    // has two files, one from each plan.
    EXPECT_EQ((std::list<std::list<std::string>>{{"3", "1"}, {"2"}, {}}), pages);
    EXPECT_EQ(before, cursor); // an empty page leaves it
    EXPECT_GT(cursor, 0);

    pages.clear();
    // The cursor still points behind the last row, so without this reset the second walk would
    // find nothing.
    cursor = 0;
    for (int page = 0; page < 3; ++page) {
        std::list<FileInfo> rows;
        ASSERT_TRUE(files.getPlanRowsPage("P", 2, cursor, rows)) << files.getLastError();
        pages.push_back(guids(rows));
    }
    EXPECT_EQ((std::list<std::list<std::string>>{{"3", "9"}, {"8", "2"}, {}}), pages);
}

TEST_F(FileInfoStoreTest, TheChangedFileFilterHasItsExactText) {
    // The IN list collects candidates: changed files, and files with any skipped version. The
    // outer part then looks only at the newest version. The unary plus keeps SQLite from using an
    // index for that term, so a rewording may leave the rows the same and still change how they
    // are searched. AND binds tighter than OR, so the size limit applies to skipped files and not
    // to changed ones.
    EXPECT_EQ("WHERE fileInfoGUID IN (SELECT fileInfoGUID FROM FileInfo WHERE backupPlanGUID = :backupPlanGUID AND "
              "hasChanged = 1 UNION ALL SELECT fileInfoGUID FROM StoredFileVersion WHERE skipState = 1) AND "
              "+backupPlanGUID = :backupPlanGUID AND (type = 1 OR type = 3) AND isMonitored = 1 AND (hasChanged = 1 OR "
              "((SELECT skipState FROM StoredFileVersion WHERE FileInfo.fileInfoGUID = StoredFileVersion.fileInfoGUID "
              "ORDER BY versionNumber DESC LIMIT 1) =  1) AND (FileInfo.latestFileSize/1024/1024 <= (SELECT "
              "maxFileSize FROM BackupPlan WHERE FileInfo.backupPlanGUID = BackupPlan.backupPlanGUID)))",
              zarv::data::makeChangedFileFilter(1));
    // Argument 2 narrows the type to folders, where 1 stands for files and links.
    EXPECT_NE(std::string::npos,
              zarv::data::makeChangedFileFilter(2).find("+backupPlanGUID = :backupPlanGUID AND type = 2 AND isMonitored"));
}

// The size limit belongs to the plan, so each case names its own and gets a plan to itself.
struct ChangedCase {
    const char* what;
    int maxFileSizeMiB;
    std::int64_t latestFileSize;
    bool hasChanged;
    bool isMonitored;
    FileInfo::Types type;
    bool matches;
};

TEST_F(FileInfoStoreTest, ChangedFilesIncludeSkippedFilesThatNowFitTheirPlan) {
    const ChangedCase cases[] = {
        {"5 MiB and a byte fits a 5 MiB plan", 5, 5 * kMiB + 1, false, true, FileInfo::File, true},
        {"5 MiB does not fit a 4 MiB plan", 4, 5 * kMiB, false, true, FileInfo::File, false},
        {"not monitored never matches", 5, 5 * kMiB, true, false, FileInfo::File, false},
        {"changed matches whatever its size", 4, 50 * kMiB, true, true, FileInfo::File, true},
        {"a changed link matches", 4, 0, true, true, FileInfo::SymbolicLink, true},
        {"a folder is not a file", 5, 0, true, true, FileInfo::Folder, false},
    };
    int planNumber = 0;
    for (const ChangedCase& c : cases) {
        const std::string plan = "plan " + std::to_string(++planNumber);
        addPlan(plan, plan, c.maxFileSizeMiB);
        FileInfo info = makeFile(plan, "C:\\big", c.type);
        info.latestFileSize = c.latestFileSize;
        info.hasChanged = c.hasChanged;
        info.isMonitored = c.isMonitored;
        info = store(info);
        // Every case gets a skipped version, so an unchanged file can still match through it. This
        // leaves the size, the monitored flag and the type to decide.
        zarv::data::StoredFileVersion skipped;
        skipped.status = zarv::data::StoredFileVersion::StatusStoring;
        skipped.skipState = zarv::data::StoredFileVersion::SkippedForSize;
        zarv::data::StoredFileVersionStore versions(&session);
        ASSERT_TRUE(versions.addFileVersion(info, skipped)) << versions.getLastError();

        FileInfoStore files(&session);
        std::list<FileInfo> changed;
        ASSERT_TRUE(files.getChangedFiles(plan, changed)) << files.getLastError();
        // The plan holds only this one file, so the number of rows says whether it matched.
        EXPECT_EQ(c.matches ? 1u : 0u, changed.size()) << c.what;
    }
}

TEST_F(FileInfoStoreTest, ChangedFoldersAreFoldersOnly) {
    addPlan("P", "plan");
    FileInfo folder = makeFile("P", "C:\\d", FileInfo::Folder);
    folder.hasChanged = true;
    folder = store(folder);
    FileInfo file = makeFile("P", "C:\\d\\f");
    // The file is marked as changed just like its folder, so only the type can keep it out of the
    // result.
    file.hasChanged = true;
    store(file);
    FileInfoStore files(&session);
    std::list<FileInfo> changed;
    ASSERT_TRUE(files.getChangedFolders("P", changed));
    EXPECT_EQ((std::list<std::string>{folder.fileInfoGUID}), guids(changed));
}

} // namespace
