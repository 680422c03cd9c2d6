/*
 * Keeps one row per file, folder or link of a backup plan and answers which of them need a backup.
 * Lookups, lists and pages run through runCatching, while updates run in a transaction that also
 * marks the database dirty. The statements are string constants built from one column list; that
 * list, the insert's placeholders, the table's own column order and the TypeHandler at the end
 * must agree column by column. A scan and a backup job can both write a row, so the job clears the
 * changed mark only if the row still holds the values it read.
 */
#include "datastore/FileInfoStore.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/StoreOperation.h"
#include "datastore/StoredFileVersionStore.h"
#include "utils/Identifiers.h"

#include <Poco/Bugcheck.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

// The file is read with its place in the table, to page on from it.
struct FileInfoAt {
    Poco::Int64 rowid = 0;
    FileInfo info;
};

} // namespace
} // namespace zarv::data

namespace Poco::Data {

// The namespace is closed and reopened around this because the specialisation must be declared
// before the first query that reads a FileInfoAt. There is no bind, since such rows are read and
// not written.
template <>
class TypeHandler<zarv::data::FileInfoAt> {
public:
    // The rowid plus the nineteen columns of FileInfo make twenty. A page query therefore has to
    // select rowid first, with kFileInfoColumns behind it.
    static std::size_t size() { return 1 + TypeHandler<zarv::data::FileInfo>::size(); }
    static void extract(std::size_t pos, zarv::data::FileInfoAt& row, const zarv::data::FileInfoAt& defaults,
                        AbstractExtractor::Ptr extractor) {
        TypeHandler<Poco::Int64>::extract(pos, row.rowid, defaults.rowid, extractor);
        TypeHandler<zarv::data::FileInfo>::extract(pos + 1, row.info, defaults.info, extractor);
    }
};

} // namespace Poco::Data


namespace zarv::data {

// Defined before the statements built from it.
const std::string kFileInfoColumns =
    "fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, parentFileInfoGUID, "
    "latestFileVersionNum, numVersions, lastModifiedDate, permissions, hasChanged, shortName, latestSkippedFlag, "
    "latestFileSize, doNotSkipFlag, lastStatusChangeDate, isMonitored";

namespace {

const std::string kTable = "FileInfo";
const std::string kSelect = "SELECT " + kFileInfoColumns;
// One placeholder for each column of kFileInfoColumns. The inserts name no columns, so the values
// land in the order the table itself has after its last schema step.
const std::string kInsertValues = "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The compare-and-clear compares latestFileSize only for this type: the job
// writes a file's size, while a link's or folder's row keeps its own.
constexpr std::int32_t kSizedType = FileInfo::File;

// The schema steps, by the version they lead to.
const std::vector<std::vector<std::string>>& upgradeSteps() {
    // The index is the version a step leads to, hence the two empty entries at the front. Steps 3
    // and 7 copy the rows through a second table: step 3 leaves out encryptionKeyID, step 7 lets
    // name be NULL. Step 7 also has to create the parent index again, as an index goes with its
    // table. New columns belong at the end, where ADD COLUMN puts them and the inserts expect
    // them.
    static const std::vector<std::vector<std::string>> steps = {
        {}, // 0
        {}, // 1: createSchema
        {"ALTER TABLE FileInfo ADD COLUMN shortName TEXT DEFAULT ''"},
        {"CREATE TABLE IF NOT EXISTS FileInfo_v3 (fileInfoGUID TEXT NOT NULL, backupPlanGUID TEXT NOT NULL, "
         "fileTypeID INT NOT NULL, sourcePath TEXT NOT NULL, name TEXT NOT NULL, type INT NOT NULL, status INT NOT "
         "NULL, parentFileInfoGUID TEXT, latestFileVersionNum INT NOT NULL, numVersions INT NOT NULL, "
         "lastModifiedDate INT NOT NULL, permissions INT NOT NULL, hasChanged INT NOT NULL, shortName TEXT, "
         "UNIQUE(fileInfoGUID), UNIQUE(backupPlanGUID, sourcePath))",
         "INSERT INTO FileInfo_v3 (fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
         "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, permissions, hasChanged, "
         "shortName) SELECT fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
         "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, permissions, hasChanged, "
         "shortName FROM FileInfo",
         "DROP TABLE FileInfo", "ALTER TABLE FileInfo_v3 RENAME TO FileInfo"},
        {"CREATE INDEX FileInfo_ParentFileInfoGUID_IDX ON FileInfo (parentFileInfoGUID)"},
        {"ALTER TABLE FileInfo ADD COLUMN latestSkippedFlag INT NOT NULL DEFAULT 0",
         "ALTER TABLE FileInfo ADD COLUMN latestFileSize INT NOT NULL DEFAULT 0",
         "ALTER TABLE FileInfo ADD COLUMN doNotSkipFlag INT NOT NULL DEFAULT 0"},
        {"ALTER TABLE FileInfo ADD COLUMN lastStatusChangeDate INT NOT NULL DEFAULT 0",
         "update FileInfo set lastStatusChangeDate = lastModifiedDate"},
        {"drop INDEX FileInfo_ParentFileInfoGUID_IDX",
         "CREATE TABLE IF NOT EXISTS FileInfo_v7 (fileInfoGUID TEXT NOT NULL, backupPlanGUID TEXT NOT NULL, "
         "fileTypeID INT NOT NULL, sourcePath TEXT NOT NULL, name TEXT, type INT NOT NULL, status INT NOT NULL, "
         "parentFileInfoGUID TEXT, latestFileVersionNum INT NOT NULL, numVersions INT NOT NULL, lastModifiedDate "
         "INT NOT NULL, permissions INT NOT NULL, hasChanged INT NOT NULL, shortName TEXT, latestSkippedFlag INT "
         "NOT NULL DEFAULT 0,latestFileSize INT NOT NULL DEFAULT 0,doNotSkipFlag INT NOT NULL DEFAULT "
         "0,lastStatusChangeDate INT NOT NULL DEFAULT 0,UNIQUE(fileInfoGUID), UNIQUE(backupPlanGUID, sourcePath))",
         "INSERT INTO FileInfo_v7 (fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath,name, type, status, "
         "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate,permissions, hasChanged, "
         "shortName, latestSkippedFlag, latestFileSize, doNotSkipFlag, lastStatusChangeDate) SELECT fileInfoGUID, "
         "backupPlanGUID, fileTypeID, sourcePath,name, type, status, parentFileInfoGUID, latestFileVersionNum, "
         "numVersions, lastModifiedDate,permissions, hasChanged, shortName,latestSkippedFlag, latestFileSize, "
         "doNotSkipFlag, lastStatusChangeDate FROM FileInfo",
         "DROP TABLE FileInfo", "ALTER TABLE FileInfo_v7 RENAME TO FileInfo",
         "CREATE INDEX FileInfo_ParentFileInfoGUID_IDX ON FileInfo (parentFileInfoGUID)"},
        {"ALTER TABLE FileInfo ADD COLUMN isMonitored INT NOT NULL DEFAULT 1"},
        // The changed-file filter finds a plan's changed entries here; it holds
        // only the entries marked changed.
        {"CREATE INDEX IF NOT EXISTS FileInfo_BackupPlanGUID_HasChanged_IDX ON FileInfo (backupPlanGUID, "
         "hasChanged) WHERE hasChanged = 1"},
    };
    return steps;
}

} // namespace

namespace {

// The skip state of a version skipped for its size (a literal: the job's
// statements are made from these at static initialisation).
constexpr const char* kSkippedForSize = "1";

// A selector other than ChangedFilesAndLinks means folders. The parentheses matter: AND binds
// tighter than OR, so without them the conditions joined to this term would apply to one of the
// two types alone.
std::string kindTerms(int selector) {
    return std::string(selector == ChangedFilesAndLinks ? "(type = 1 OR type = 3)" : "type = 2") +
           " AND isMonitored = 1";
}

// The entry's latest version was skipped for its size.
std::string latestSkippedTerm() {
    // Looks at the version with the highest number and no other. For an entry without versions the
    // subquery is NULL, the comparison is not true, and the entry does not count as skipped.
    return "(SELECT skipState FROM StoredFileVersion WHERE FileInfo.fileInfoGUID = "
           "StoredFileVersion.fileInfoGUID ORDER BY versionNumber DESC LIMIT 1) =  " +
           std::string(kSkippedForSize);
}

// The entry's size is within its plan's limit.
std::string fitsTerm() {
    // The division is in integers and rounds down: 11,000,000 bytes give 10742, then 10, which
    // still fits a limit of 10. If the plan's row is missing, the limit is NULL and the entry does
    // not fit.
    return "(FileInfo.latestFileSize/1024/1024 <= (SELECT maxFileSize FROM BackupPlan WHERE "
           "FileInfo.backupPlanGUID = BackupPlan.backupPlanGUID))";
}

} // namespace

// Selects the entries marked changed, plus those whose latest version was skipped for size but
// would fit now. A candidate can still drop out: with version 1 skipped and version 2 stored, an
// unchanged entry is found through version 1, yet the latest-version test rejects it. An entry
// found by both halves of the UNION ALL comes out once, because IN only asks for membership.
std::string makeChangedFileFilter(int selector) {
    // The candidates come from two small partial indexes, the plan's changed
    // entries and the versions skipped for size, instead of a read of every
    // entry of the plan; the condition after them alone decides which rows
    // qualify. The plan GUID is one named parameter, used twice; the unary +
    // keeps the planner from walking the plan's (backupPlanGUID, sourcePath)
    // index instead of the candidates.
    return "WHERE fileInfoGUID IN (SELECT fileInfoGUID FROM FileInfo WHERE backupPlanGUID = "
           ":backupPlanGUID AND hasChanged = 1 UNION ALL SELECT fileInfoGUID FROM StoredFileVersion "
           "WHERE skipState = " +
           std::string(kSkippedForSize) + ") AND +backupPlanGUID = :backupPlanGUID AND " + kindTerms(selector) +
           " AND (hasChanged = 1 OR (" + latestSkippedTerm() + ") AND " + fitsTerm() + ")";
}

// Together with makeNowFittingEntriesFilter this covers the same entries as makeChangedFileFilter.
// The two do not overlap, as one requires hasChanged = 1 and the other hasChanged != 1. The 1 has
// to stay a literal: with a bound value SQLite could not tell that the partial index applies.
std::string makeChangedEntriesFilter(int selector) {
    // Walks the plan's part of the changed entries' partial index in its
    // order, the rows' own, with no list of candidates to build and look up.
    return "WHERE backupPlanGUID = ? AND hasChanged = 1 AND " + kindTerms(selector);
}

// Starts from the versions skipped for size, which may be older ones, and then tests the entry's
// latest version. The plan GUID is its one parameter, as in makeChangedEntriesFilter.
std::string makeNowFittingEntriesFilter(int selector) {
    return "WHERE fileInfoGUID IN (SELECT fileInfoGUID FROM StoredFileVersion WHERE skipState = " +
           std::string(kSkippedForSize) + ") AND +backupPlanGUID = ? AND " + kindTerms(selector) +
           " AND hasChanged != 1 AND " + latestSkippedTerm() + " AND " + fitsTerm();
}

FileInfoStore::FileInfoStore(Poco::Data::Session* session) : BaseStore(session) {}

void FileInfoStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

// The 9 is the last index of upgradeSteps and has to grow with it. A table of another name gets 0.
int FileInfoStore::getLatestVersion(const std::string& table) { return table == kTable ? 9 : 0; }

// This is the layout of version 1, still with encryptionKeyID and without the later columns. The
// statements of this store fit the table once the steps up to 9 have run.
void FileInfoStore::createSchema(const std::string&) {
    session() << "CREATE TABLE IF NOT EXISTS FileInfo (fileInfoGUID TEXT NOT NULL, backupPlanGUID TEXT NOT NULL, "
                 "fileTypeID INT NOT NULL, sourcePath TEXT NOT NULL, name TEXT NOT NULL, type INT NOT NULL, status "
                 "INT NOT NULL, parentFileInfoGUID TEXT, latestFileVersionNum INT NOT NULL, numVersions INT NOT "
                 "NULL, lastModifiedDate INT NOT NULL, encryptionKeyID TEXT NOT NULL, permissions INT NOT NULL, "
                 "hasChanged INT NOT NULL, UNIQUE(fileInfoGUID), UNIQUE(backupPlanGUID, sourcePath))",
        now;
}

void FileInfoStore::upgradeSchema(const std::string&, int version) {
    const auto& steps = upgradeSteps();
    // With ten entries in the list, versions 2 to 9 have statements to run; other numbers do
    // nothing, which also keeps the index in range.
    if (version < 2 || version >= static_cast<int>(steps.size())) {
        return;
    }
    for (const std::string& sql : steps[static_cast<std::size_t>(version)]) {
        session() << sql, now;
    }
}

bool FileInfoStore::getFileInfo(const std::string& fileInfoGUID, FileInfo& out) {
    // runCatching reports whether the query ran and found whether it gave a row. Both are needed
    // for true, so false can mean a missing file as well as a failed query, and the last error
    // tells them apart.
    bool found = false;
    return runCatching(*this, [&] {
               found = selectRow(session(), kFileByGuidQuery, out, dbText(fileInfoGUID));
           }) &&
           found;
}

bool FileInfoStore::getFileInfo(const std::string& sourcePath, const std::string& backupPlanGUID, FileInfo& out) {
    bool found = false;
    return runCatching(*this, [&] {
               found = selectRow(session(), kFileByPathQuery, out, dbText(sourcePath), dbText(backupPlanGUID));
           }) &&
           found;
}

// OR REPLACE removes a row with the same GUID, and also one with the same plan and path under
// another GUID, before it inserts. The new row gets a new rowid, which changes its place in the
// pages read by rowid.
bool FileInfoStore::setFileInfo(const FileInfo& info) {
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), kReplaceFileStatement, info);
        markDatabaseDirty(session());
    });
}

// Updates the row in place, so its rowid and the columns not listed, such as numVersions and
// isMonitored, stay as they are.
bool FileInfoStore::setObservedState(const FileInfo& info) {
    return runInTransaction(*this, session(), [&] {
        const long long changed =
            executeCounted(session(), kSetObservedStateStatement, info.status, info.permissions,
                           dbDate(info.lastModifiedDate), dbDate(info.lastStatusChangeDate), info.hasChanged,
                           info.latestFileSize, dbText(info.fileInfoGUID));
        // SQLite counts matched rows even when their values do not change, so zero means the GUID
        // has no row yet. The whole entry is then written.
        if (changed == 0)
            executeStatement(session(), kReplaceFileStatement, info);
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::createFileInfo(std::vector<FileInfo>& infos) {
    if (infos.empty()) {
        return true;
    }
    return runInTransaction(*this, session(), [&] {
        for (FileInfo& info : infos) {
            // Written into the caller's entries, over a GUID they may already have. That is how
            // the caller learns the new ones.
            info.fileInfoGUID = newGUIDs_ ? newGUIDs_->next() : createRandomUuidString();
        }
        // Compiled once for the whole list; each row restarts it before binding its own values.
        // This is a plain INSERT, so a path the plan already has makes the call fail instead of
        // replacing the row.
        CompiledStatement insert(session(), kInsertFileStatement);
        for (const FileInfo& info : infos) {
            insert.restart();
            insert.bindAll(info);
            insert.execute();
        }
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::createFileInfo(const FileInfo& info) {
    // The generated GUID goes into the copy, so the caller's info does not receive it.
    std::vector<FileInfo> copy{info};
    return createFileInfo(copy);
}

// The suffix follows the column list directly and has to begin with a space. The keys are bound as
// text in the order given, which must be the order of the placeholders.
template <class... Keys>
bool FileInfoStore::readList(const std::string& suffix, FileInfoList& out, const Keys&... keys) {
    return runCatching(*this, [&] { appendRows(session(), kSelect + suffix, out, dbText(keys)...); });
}

bool FileInfoStore::getPlanFiles(const std::string& backupPlanGUID, FileInfoList& out) {
    return readList(" FROM FileInfo WHERE backupPlanGUID = ? AND type = 1", out, backupPlanGUID);
}

bool FileInfoStore::getFileInfosForPlan(const std::string& backupPlanGUID, FileInfoList& out) {
    return readList(" FROM FileInfo WHERE backupPlanGUID = ?", out, backupPlanGUID);
}

bool FileInfoStore::getAllFiles(FileInfoList& out) { return readList(" FROM FileInfo WHERE type =1", out); }

bool FileInfoStore::getAllFileInfos(FileInfoList& out) { return readList(" FROM FileInfo", out); }

bool FileInfoStore::getRootFileInfos(FileInfoList& out) {
    // A root has no parent, and SQL needs IS NULL here because "= ?" does not match a NULL.
    return readList(" FROM FileInfo WHERE parentFileInfoGUID is NULL", out);
}

bool FileInfoStore::getFileInfos(const std::vector<std::string>& fileInfoGUIDs, FileInfoList& out) {
    return runCatching(*this, [&] { appendRowsOfKeys(session(), kFilesByGuidsQuery, out, fileInfoGUIDs); });
}

bool FileInfoStore::getChildFiles(const std::string& parentFileInfoGUID, FileInfoList& out) {
    return runCatching(*this, [&] { appendRows(session(), kChildFilesQuery, out, dbText(parentFileInfoGUID)); });
}

// Plan and path are unique together, so this appends at most one row. Unlike getFileInfo, it does
// not report an unknown path as false.
bool FileInfoStore::getFileInfosByPath(const std::string& backupPlanGUID, const std::string& sourcePath,
                                       FileInfoList& out) {
    return readList(" FROM FileInfo WHERE backupPlanGUID = ? AND sourcePath = ?", out, backupPlanGUID, sourcePath);
}

// The statement passed in must take the flag first and the GUID second. A GUID without a row
// changes nothing and is not treated as an error.
bool FileInfoStore::updateFlag(const std::string& sql, const std::string& fileInfoGUID, bool flag) {
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), sql, flag, dbText(fileInfoGUID));
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::setHasChanged(const std::string& fileInfoGUID, bool hasChanged) {
    return updateFlag(kSetHasChangedStatement, fileInfoGUID, hasChanged);
}

// read is the row as it was before the backup. Suppose it was read with date 100 and a scan has
// since stored 120: no row matches, hasChanged stays 1, and the changed-file filter finds the
// entry again. Without the comparison that later change would be lost.
bool FileInfoStore::clearHasChangedIfUnchanged(const FileInfo& read) {
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), kClearHasChangedIfUnchangedStatement, dbText(read.fileInfoGUID),
                         dbDate(read.lastModifiedDate), read.permissions, read.status, kSizedType,
                         read.latestFileSize);
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::setLatestSizeAndSkipped(const std::string& fileInfoGUID, std::int64_t size, bool skipped) {
    return runInTransaction(*this, session(), [&] {
        // Size and flag are bound twice, first as the new values and then for the test that leaves
        // an equal row alone.
        executeStatement(session(), kSetLatestSizeAndSkippedStatement, size, skipped, dbText(fileInfoGUID), size,
                         skipped);
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::closeBackedUpFile(const FileInfo& read, std::int32_t latestVersionNumber, bool recount,
                                      bool clearMark) {
    return runInTransaction(*this, session(), [&] {
        // Eleven values in the order of the placeholders. The GUID appears twice, first for
        // counting the versions and last for choosing the row. The five values after clearMark are
        // the same comparison clearHasChangedIfUnchanged makes.
        executeStatement(session(), kCloseBackedUpFileStatement, latestVersionNumber, recount,
                         dbText(read.fileInfoGUID), static_cast<std::int32_t>(StoredFileVersion::StatusDeleted), clearMark,
                         dbDate(read.lastModifiedDate), read.permissions, read.status, kSizedType,
                         read.latestFileSize, dbText(read.fileInfoGUID));
        markDatabaseDirty(session());
    });
}

bool FileInfoStore::setMonitored(const std::string& fileInfoGUID, bool isMonitored) {
    return updateFlag(kSetMonitoredStatement, fileInfoGUID, isMonitored);
}

// Looks at the GUID alone. It opens no transaction of its own and does not mark the database
// dirty, unlike the updates above.
bool FileInfoStore::deleteFileInfo(const FileInfo& info) {
    return runCatching(*this, [&] {
        executeStatement(session(), kDeleteFileStatement, dbText(info.fileInfoGUID));
    });
}

// The unary + keeps the plan's (backupPlanGUID, sourcePath) index out: through
// it every page would sort all of the plan's rows for its ORDER BY, while the
// GUID index gives the rows in order and the page stops at its limit.
const std::string FileInfoStore::kBackedUpFilesPageQuery =
    kSelect + " FROM FileInfo WHERE +backupPlanGUID = ? AND type = 1 AND numVersions > 0 AND fileInfoGUID > ? "
              "ORDER BY fileInfoGUID LIMIT ?";

// Constants within one source file are initialised from top to bottom, so kSelect and
// kInsertValues have to stay above the statements that use them.
const std::string FileInfoStore::kFileByGuidQuery = kSelect + " FROM FileInfo WHERE fileInfoGUID = ?";
const std::string FileInfoStore::kFileByPathQuery =
    kSelect + " FROM FileInfo WHERE sourcePath = ? AND backupPlanGUID = ?";
const std::string FileInfoStore::kChildFilesQuery = kSelect + " FROM FileInfo WHERE parentFileInfoGUID = ?";
const std::string FileInfoStore::kFilesByGuidsQuery = kSelect + " FROM FileInfo WHERE fileInfoGUID IN " + keyParameters();
const std::string FileInfoStore::kReplaceFileStatement = "INSERT OR REPLACE INTO FileInfo " + kInsertValues;
const std::string FileInfoStore::kInsertFileStatement = "INSERT INTO FileInfo " + kInsertValues;
const std::string FileInfoStore::kSetHasChangedStatement = "UPDATE FileInfo SET hasChanged = ? WHERE fileInfoGUID = ?";
const std::string FileInfoStore::kSetObservedStateStatement =
    "UPDATE FileInfo SET status = ?, permissions = ?, lastModifiedDate = ?, lastStatusChangeDate = ?, "
    "hasChanged = ?, latestFileSize = ? WHERE fileInfoGUID = ?";
const std::string FileInfoStore::kSetMonitoredStatement = "UPDATE FileInfo SET isMonitored = ? WHERE fileInfoGUID = ?";
const std::string FileInfoStore::kDeleteFileStatement = "DELETE FROM FileInfo WHERE fileInfoGUID = ?";
// OR FAIL: no statement journal (see StoredFileVersionStore's statements).
const std::string FileInfoStore::kClearHasChangedIfUnchangedStatement =
    "UPDATE OR FAIL FileInfo SET hasChanged = 0 WHERE fileInfoGUID = ? AND lastModifiedDate = ? AND permissions = ? AND "
    "status = ? AND (type != ? OR latestFileSize = ?)";
// Does the work of several updates in one write of the row. The version number is set in every
// case, the count is renewed only on request and leaves deleted versions out, and the mark is
// cleared only when the caller asks and the row is unchanged. The conditions see the row as it was
// before the update, so the order of the assignments does not matter. Inside the subquery, status
// and fileInfoGUID are columns of StoredFileVersion.
const std::string FileInfoStore::kCloseBackedUpFileStatement =
    "UPDATE OR FAIL FileInfo SET latestFileVersionNum = ?, numVersions = CASE WHEN ? THEN (SELECT COUNT(*) FROM "
    "StoredFileVersion WHERE fileInfoGUID = ? AND status != ?) ELSE numVersions END, hasChanged = CASE WHEN ? AND "
    "lastModifiedDate = ? AND permissions = ? AND status = ? AND (type != ? OR latestFileSize = ?) THEN 0 ELSE hasChanged "
    "END WHERE fileInfoGUID = ?";
// A row that holds the values already is left alone: the scan records a new
// file's size, and a page not written is not encrypted at the commit.
const std::string FileInfoStore::kSetLatestSizeAndSkippedStatement =
    "UPDATE OR FAIL FileInfo SET latestFileSize = ?, latestSkippedFlag = ? WHERE fileInfoGUID = ? AND "
    "(latestFileSize != ? OR latestSkippedFlag != ?)";

// Pages by GUID, with the last row of a page as the cursor for the next. With a limit of 2 and the
// GUIDs a, b and c, the calls give a and b, then c, then nothing. An empty page resets the cursor,
// so the caller has to stop there; another call would begin at the first page again.
bool FileInfoStore::getBackedUpFilesPage(const std::string& backupPlanGUID, std::int32_t limit, FileInfo& cursor,
                                         FileInfoList& out) {
    return runCatching(*this, [&] {
        FileInfoList rows;
        // Every GUID sorts after the empty text (bound as text, not NULL), so the first
        // page needs no statement of its own.
        const std::string after = cursor.isValid() ? cursor.fileInfoGUID : std::string();
        appendRows(session(), kBackedUpFilesPageQuery, rows, dbText(backupPlanGUID), after, limit);
        // Taken before the splice, which moves the rows out and leaves the list empty.
        cursor = rows.empty() ? FileInfo() : rows.back();
        out.splice(out.end(), rows);
    });
}

const std::string FileInfoStore::kFilesPageQuery =
    "SELECT rowid, " + kFileInfoColumns + " FROM FileInfo WHERE rowid > ? AND type = 1 ORDER BY rowid LIMIT ?";

// The unary + keeps the planner on the table's rowid order: the plan's
// (backupPlanGUID, sourcePath) index would have it sort every row of the plan
// for each page.
const std::string FileInfoStore::kPlanRowsPageQuery = "SELECT rowid, " + kFileInfoColumns +
                                                      " FROM FileInfo WHERE +backupPlanGUID = ? AND rowid > ? "
                                                      "ORDER BY rowid LIMIT ?";

// The page position is the rowid of the last row read. Over the rowids 3, 7 and 9 with a limit of
// 2, a start at 0 gives 3 and 7 and sets afterRowid to 7; the next call gives 9.
template <typename... Keys>
bool FileInfoStore::readPageAfterRowid(const std::string& query, std::int32_t limit, std::int64_t& afterRowid,
                                       FileInfoList& out, const Keys&... keys) {
    return runCatching(*this, [&] {
        std::vector<FileInfoAt> rows;
        // The keys come first, then the position and the limit, so a page query must place its
        // parameters in that order.
        appendRows(session(), query, rows, dbText(keys)..., static_cast<Poco::Int64>(afterRowid), limit);
        // An empty page leaves the position where it was, in contrast to getBackedUpFilesPage. A
        // later call continues from there and does not start over.
        if (!rows.empty())
            afterRowid = rows.back().rowid;
        for (FileInfoAt& row : rows)
            out.push_back(std::move(row.info));
    });
}

// The query names no plan, so the pages run through the files of all plans in the table.
bool FileInfoStore::getFilesPage(std::int32_t limit, std::int64_t& afterRowid, FileInfoList& out) {
    return readPageAfterRowid(kFilesPageQuery, limit, afterRowid, out);
}

bool FileInfoStore::getPlanRowsPage(const std::string& backupPlanGUID, std::int32_t limit, std::int64_t& afterRowid,
                                    FileInfoList& out) {
    return readPageAfterRowid(kPlanRowsPageQuery, limit, afterRowid, out, backupPlanGUID);
}

bool FileInfoStore::getChangedFiles(const std::string& backupPlanGUID, FileInfoList& out) {
    return getChangedFileInfos(backupPlanGUID, out, ChangedFilesAndLinks);
}

bool FileInfoStore::getChangedFolders(const std::string& backupPlanGUID, FileInfoList& out) {
    return getChangedFileInfos(backupPlanGUID, out, ChangedFolders);
}

bool FileInfoStore::getChangedFileInfos(const std::string& backupPlanGUID, FileInfoList& out, int selector) {
    // One key is enough although the filter mentions the plan twice: both places use the same
    // named parameter.
    return readList(" FROM FileInfo " + makeChangedFileFilter(selector), out, backupPlanGUID);
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::ColumnPreparer;
using zarv::data::ColumnReader;
using zarv::data::ColumnWriter;
using zarv::data::FileInfo;

namespace {

// The columns in table order, for binding and for preparing.
template <class Cursor>
void writeColumns(Cursor&& cursor, const FileInfo& info) {
    // Shared by bind and prepare so that the two cannot drift apart. The enum goes out as a 32-bit
    // integer, the same type extract reads it back with.
    cursor << info.fileInfoGUID << info.backupPlanGUID << info.fileTypeID << info.sourcePath << info.name
           << static_cast<Poco::Int32>(info.type) << info.status << info.parentFileInfoGUID
           << info.latestFileVersionNum << info.numVersions << info.lastModifiedDate << info.permissions
           << info.hasChanged << info.shortName << info.latestSkippedFlag << info.latestFileSize
           << info.doNotSkipFlag << info.lastStatusChangeDate << info.isMonitored;
}

} // namespace

void TypeHandler<FileInfo>::bind(std::size_t pos, const FileInfo& info, AbstractBinder::Ptr binder,
                                 AbstractBinder::Direction dir) {
    writeColumns(ColumnWriter(pos, binder, dir), info);
}

void TypeHandler<FileInfo>::prepare(std::size_t pos, const FileInfo& info, AbstractPreparator::Ptr preparator) {
    writeColumns(ColumnPreparer(pos, preparator), info);
}

void TypeHandler<FileInfo>::extract(std::size_t pos, FileInfo& info, const FileInfo& defaults,
                                    AbstractExtractor::Ptr extractor) {
    Poco::Int32 type = 0;
    // The reads advance column by column, so their order has to match kFileInfoColumns exactly;
    // two swapped lines of the same type would compile and silently exchange the values.
    ColumnReader(pos, extractor)
        .read(info.fileInfoGUID, defaults.fileInfoGUID)
        .read(info.backupPlanGUID, defaults.backupPlanGUID)
        .read(info.fileTypeID, defaults.fileTypeID)
        .read(info.sourcePath, defaults.sourcePath)
        .read(info.name, defaults.name)
        .read(type, static_cast<Poco::Int32>(defaults.type))
        .read(info.status, defaults.status)
        .read(info.parentFileInfoGUID, defaults.parentFileInfoGUID)
        .read(info.latestFileVersionNum, defaults.latestFileVersionNum)
        .read(info.numVersions, defaults.numVersions)
        .read(info.lastModifiedDate, defaults.lastModifiedDate)
        .read(info.permissions, defaults.permissions)
        .read(info.hasChanged, defaults.hasChanged)
        .read(info.shortName, defaults.shortName)
        .read(info.latestSkippedFlag, defaults.latestSkippedFlag)
        .read(info.latestFileSize, defaults.latestFileSize)
        .read(info.doNotSkipFlag, defaults.doNotSkipFlag)
        .read(info.lastStatusChangeDate, defaults.lastStatusChangeDate)
        .read(info.isMonitored, defaults.isMonitored);
    info.type = static_cast<FileInfo::Types>(type);
    // Set for each row read, which lets a cursor taken from a page be told from a new, empty
    // FileInfo.
    info.valid = true;
}

} // namespace Poco::Data
