/*
 * Reads, adds, updates and deletes rows of the StoredFileVersion table, and brings that table from
 * its first shape to the current one. Reads run a prepared text through runCatching, and the type
 * handlers at the end turn each row into an object by column position, so the column list and the
 * handlers must change together. Writes run in a transaction that also sets the database's dirty
 * flag, with one exception for the replication count. FileInfo holds two counters derived from
 * these rows, which some writes refresh and others leave alone. Deletion spans two transactions
 * with a call to the storage service between them.
 */
#include "datastore/StoredFileVersionStore.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoreOperation.h"

#include <Poco/Bugcheck.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Defined before the statements built from it.
const std::string kStoredFileVersionColumns =
    "id, fileInfoGUID, status, state, origDateStored, versionDate, versionNumber, size, permissions, symLinkPath, "
    "owner, groupName, encryptionKeyID, replicationCount, replicationCountActual, label, skipState";

namespace {

const std::string kTable = "StoredFileVersion";
// Rows are read by position, so the order of these columns must match the TypeHandler's extract
// below. A column added to one and not the other shifts every value after it.
const std::string kSelect = "SELECT " + kStoredFileVersionColumns;
const std::string kInvalidObject = "Invalid object";

// The enum values as plain integers, the form in which they are bound to statements or written
// into SQL text.
constexpr std::int32_t kStored = StoredFileVersion::StatusStored;
constexpr std::int32_t kDeleted = StoredFileVersion::StatusDeleted;
constexpr std::int32_t kNormal = StoredFileVersion::StateNormal;
constexpr std::int32_t kSkipped = StoredFileVersion::SkippedForSize;
constexpr std::int32_t kStoring = StoredFileVersion::StatusStoring;
constexpr std::int32_t kNotSkipped = StoredFileVersion::NotSkipped;

// Runs one of the version inserts: the file's GUID and the version's columns,
// then what the statement takes for its number.
template <class Number>
void insertVersion(Poco::Data::Session& session, const std::string& sql, const FileInfo& file,
                   const StoredFileVersion& version, const Number& number) {
    // The values follow the column list shared by both insert statements, with the number last
    // because it is all that differs: a GUID for the numbering subquery, or the number itself. The
    // id is not passed, since SQLite assigns it.
    executeStatement(session, sql, dbText(file.fileInfoGUID), static_cast<std::int32_t>(version.status),
                     static_cast<std::int32_t>(version.state), dbDate(version.origDateStored),
                     dbDate(version.versionDate), dbUInt64(version.size), dbUInt64(version.permissions),
                     dbText(version.symLinkPath), dbText(version.owner), dbText(version.groupName),
                     version.encryptionKeyID, version.replicationCount, version.replicationCountActual,
                     dbText(version.label), static_cast<std::int32_t>(version.skipState), number);
}

} // namespace

// No filter on status, so a deletion record is returned when it has the highest number.
const std::string StoredFileVersionStore::kLatestVersionQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? ORDER BY versionNumber DESC LIMIT 1";
const std::string StoredFileVersionStore::kVersionByIdQuery =
    kSelect + " FROM StoredFileVersion WHERE id = ? ORDER BY versionNumber";
// The table's UNIQUE(fileInfoGUID, versionNumber) means that at most one row can match.
const std::string StoredFileVersionStore::kVersionQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND versionNumber = ?";
// Goes by the date stored, not by versionDate. With versions stored on days 10, 20 and 30, asking
// for day 25 gives the one of day 20. A deletion record stored on day 22 would be passed over, and
// the version of day 20 still returned.
const std::string StoredFileVersionStore::kVersionAsOfQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status != ? AND origDateStored <= ? "
              "ORDER BY origDateStored DESC LIMIT 1";
// Three conditions narrow this to a complete version in the normal state that was not skipped for
// size. Lower-numbered versions that fail one of them are passed over.
const std::string StoredFileVersionStore::kOldestVersionQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
              " ORDER BY versionNumber ASC LIMIT 1";
const std::string StoredFileVersionStore::kFileVersionsQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status <> ? ORDER BY versionNumber DESC";
// Without ORDER BY the rows come in no promised order, so a caller must group them by fileInfoGUID
// itself. The status is bound after the keys, as its placeholder follows theirs.
const std::string StoredFileVersionStore::kVersionsOfFilesQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID IN " + keyParameters() + " AND status <> ?";
// Names its own four columns instead of the full list. They must stay in the order in which
// StoredVersionSize's extract reads them.
const std::string StoredFileVersionStore::kStoredVersionSizesOfFilesQuery =
    "SELECT id, fileInfoGUID, versionNumber, size FROM StoredFileVersion WHERE fileInfoGUID IN " + keyParameters() +
    " AND status = ?";
// The subquery runs for each candidate row and finds the highest number of that row's own file.
// Deletion records take part: for versions 1, 2 and a deletion record 3, the row returned is 3.
const std::string StoredFileVersionStore::kLatestVersionsOfFilesQuery =
    kSelect + " FROM StoredFileVersion AS latest WHERE fileInfoGUID IN " + keyParameters() +
    " AND versionNumber = (SELECT MAX(versionNumber) FROM StoredFileVersion AS other"
    " WHERE other.fileInfoGUID = latest.fileInfoGUID)";
// The conditions need to stand only in the subquery, because a file's version number names one
// row. If version 1 is protected and 2 and 3 qualify, MIN gives 2. If none qualifies, MIN is NULL,
// the comparison is not true, and the file gives no row.
const std::string StoredFileVersionStore::kOldestVersionsOfFilesQuery =
    kSelect + " FROM StoredFileVersion AS oldest WHERE fileInfoGUID IN " + keyParameters() +
    " AND versionNumber = (SELECT MIN(versionNumber) FROM StoredFileVersion AS other"
    " WHERE other.fileInfoGUID = oldest.fileInfoGUID AND status = ? AND state = ? AND skipState != ?)";
const std::string StoredFileVersionStore::kVersionsByIdsQuery =
    kSelect + " FROM StoredFileVersion WHERE id IN " + keyParameters();
const std::string StoredFileVersionStore::kVersionsWithOtherReplicationCountQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status <> ?  AND replicationCount <> ? ORDER "
              "BY versionNumber DESC";
const std::string StoredFileVersionStore::kVersionsInStateQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? ORDER BY "
              "versionNumber ASC";
const std::string StoredFileVersionStore::kUnskippedVersionsInStateQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
              "ORDER BY versionNumber ASC";
// Both bounds are inclusive and apply to versionDate, whereas the as-of query above compares
// origDateStored.
const std::string StoredFileVersionStore::kVersionsInStateBetweenQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND versionDate >= ? "
              "AND versionDate <= ? ORDER BY versionNumber ASC";
const std::string StoredFileVersionStore::kUnskippedVersionsInStateBetweenQuery =
    kSelect + " FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
              "AND versionDate >= ? AND versionDate <= ? ORDER BY versionNumber ASC";
// The job's writes of one row are "OR FAIL": inside a transaction a statement
// that may abort keeps a statement journal, which on a keyed catalog copies
// and encrypts every page the statement touches; for one row a failure leaves
// the same as an abort (nothing), so the journal buys nothing.
const std::string StoredFileVersionStore::kAddVersionStatement =
    "INSERT OR FAIL INTO StoredFileVersion(fileInfoGUID, status, state, origDateStored, versionDate, size, "
    "permissions, symLinkPath, owner, groupName, encryptionKeyID, replicationCount, "
    "replicationCountActual, label, skipState, versionNumber) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, (SELECT max(versionNumber) FROM (SELECT max(versionNumber) + 1 AS versionNumber "
    "FROM StoredFileVersion WHERE fileInfoGUID = ? UNION ALL SELECT 1 AS versionNumber) ))";
// The caller supplies the number here. One that the file already uses breaks the UNIQUE
// constraint, and the insert fails.
const std::string StoredFileVersionStore::kAddNumberedVersionStatement =
    "INSERT OR FAIL INTO StoredFileVersion(fileInfoGUID, status, state, origDateStored, versionDate, size, "
    "permissions, symLinkPath, owner, groupName, encryptionKeyID, replicationCount, "
    "replicationCountActual, label, skipState, versionNumber) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?)";
// Deletion records are left out, so this can give a lower number than the query for the latest
// version does.
const std::string StoredFileVersionStore::kLatestVersionNumberQuery =
    "SELECT versionNumber FROM StoredFileVersion WHERE fileInfoGUID = ? AND status != ? ORDER BY "
    "versionNumber DESC LIMIT 1";
const std::string StoredFileVersionStore::kSetLatestVersionNumStatement =
    "UPDATE OR FAIL FileInfo SET latestFileVersionNum = ? WHERE fileInfoGUID = ?";
// Read and written back as a pair when a version is added, which avoids counting the file's
// versions again.
const std::string StoredFileVersionStore::kNumVersionsQuery = "SELECT numVersions FROM FileInfo WHERE fileInfoGUID = ?";
const std::string StoredFileVersionStore::kSetNumVersionsStatement =
    "UPDATE OR FAIL FileInfo SET numVersions = ? WHERE fileInfoGUID = ?";
// Counts afresh from the rows, so the result does not depend on the old counter. The GUID is bound
// twice, once for the subquery and once for the FileInfo row.
const std::string StoredFileVersionStore::kCountVersionsStatement =
    "UPDATE OR FAIL FileInfo SET numVersions = (SELECT COUNT(*) FROM StoredFileVersion WHERE fileInfoGUID = ? "
    "AND status != ?) WHERE fileInfoGUID = ?";
// Matching the GUID besides the id means that an id paired with the wrong file changes no row,
// which updateOwnRow then reports as a failure.
const std::string StoredFileVersionStore::kUpdateStatusAndDatesStatement =
    "UPDATE OR FAIL StoredFileVersion SET status = ?, origDateStored = ?, versionDate = ? WHERE id = ? AND "
    "fileInfoGUID = ?";
// Without origDateStored among the columns set, SQLite leaves its index alone.
const std::string StoredFileVersionStore::kUpdateStatusStatement =
    "UPDATE OR FAIL StoredFileVersion SET status = ? WHERE id = ? AND fileInfoGUID = ?";
// The versions at status 1 come from their partial index, in the order asked
// for; each one's file is then looked up by GUID, instead of a walk over every
// file of the plan. The status is written into the text so that SQLite can use
// that index.
const std::string StoredFileVersionStore::kUnfinishedVersionsOfPlanQuery =
    kSelect + " FROM StoredFileVersion WHERE status = " + std::to_string(kStoring) +
    " AND skipState = ? AND EXISTS (SELECT 1 FROM FileInfo WHERE FileInfo.fileInfoGUID = "
    "StoredFileVersion.fileInfoGUID AND backupPlanGUID = ?) ORDER BY fileInfoGUID, versionNumber";
const std::string StoredFileVersionStore::kSetStatusStatement =
    "UPDATE OR FAIL StoredFileVersion SET status = ? WHERE id = ?";
// Only a complete version is withdrawn: an unfinished one already is, and a
// deletion record (status 3) names no chunks.
const std::string StoredFileVersionStore::kWithdrawStatement =
    "UPDATE OR FAIL StoredFileVersion SET status = ? WHERE id = ? AND status = ?";
const std::string StoredFileVersionStore::kDeleteVersionStatement = "DELETE FROM StoredFileVersion WHERE id = ?";
const std::string StoredFileVersionStore::kSetReplicationCountStatement =
    "UPDATE OR FAIL StoredFileVersion SET replicationCount = ? WHERE id = ?";

// An invalid object equals nothing, not even itself, because both sides must be valid before any
// field is compared.
bool StoredFileVersion::operator==(const StoredFileVersion& other) const {
    return valid && other.valid && id == other.id && fileInfoGUID == other.fileInfoGUID && status == other.status &&
           state == other.state && origDateStored == other.origDateStored && versionDate == other.versionDate &&
           versionNumber == other.versionNumber && size == other.size && permissions == other.permissions &&
           symLinkPath == other.symLinkPath && owner == other.owner && groupName == other.groupName &&
           encryptionKeyID == other.encryptionKeyID && replicationCount == other.replicationCount &&
           replicationCountActual == other.replicationCountActual && label == other.label &&
           skipState == other.skipState;
}

StoredFileVersionStore::StoredFileVersionStore(Poco::Data::Session* session) : BaseStore(session) {}

void StoredFileVersionStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

// This number must equal the last step in upgradeSchema. A new step needs both changed.
int StoredFileVersionStore::getLatestVersion(const std::string& table) { return table == kTable ? 6 : 0; }

// Creates the first shape of the table, not the current one: skipState, the integer columns and
// the indexes come from the steps in upgradeSchema. The other statements here read skipState, so
// they need step 4 to have run. AUTOINCREMENT keeps the id of a deleted version from being given
// to a later one.
void StoredFileVersionStore::createSchema(const std::string&) {
    session() << "CREATE TABLE StoredFileVersion (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, fileInfoGUID "
                 "TEXT NOT NULL, status INT, state INT, origDateStored INT, versionDate INT, versionNumber INT, size "
                 "INT, permissions TEXT, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID TEXT, "
                 "replicationCount INT, replicationCountActual INT, label TEXT, UNIQUE(fileInfoGUID, versionNumber), "
                 "FOREIGN KEY(fileInfoGUID) REFERENCES FileInfo(fileInfoGUID))",
        now;
}

// Each call performs one step and does not fall through to the next, so the steps have to be run
// one by one in rising order. Each relies on the shape left by the one before.
void StoredFileVersionStore::upgradeSchema(const std::string&, int version) {
    switch (version) {
    case 2:
        // SQLite cannot change a column's type or constraints in place, so the table is rebuilt:
        // create the new one, copy the rows, drop the old one, rename. This step makes
        // encryptionKeyID an integer and most columns NOT NULL.
        session() << "CREATE TABLE StoredFileVersion_v2 (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                     "fileInfoGUID TEXT NOT NULL, status INT NOT NULL, state INT NOT NULL, origDateStored INT NOT "
                     "NULL, versionDate INT NOT NULL, versionNumber INT NOT NULL, size INT NOT NULL, permissions "
                     "TEXT, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID INT NOT NULL DEFAULT 0, "
                     "replicationCount INT NOT NULL, replicationCountActual INT NOT NULL, label TEXT, "
                     "UNIQUE(fileInfoGUID, versionNumber), FOREIGN KEY(fileInfoGUID) REFERENCES "
                     "FileInfo(fileInfoGUID))",
            now;
        // The ids are copied as they are, so that whatever refers to a version by id still finds
        // it. encryptionKeyID is left out, so every copied row gets the default 0. A NULL in a
        // column that is now NOT NULL makes the copy fail.
        session() << "INSERT INTO StoredFileVersion_v2 (id, fileInfoGUID, status, state, origDateStored, "
                     "versionDate, versionNumber, size, permissions, symLinkPath, owner, groupName, "
                     "replicationCount, replicationCountActual, label) SELECT id, fileInfoGUID, status, state, "
                     "origDateStored, versionDate, versionNumber, size, permissions, symLinkPath, owner, groupName, "
                     "replicationCount, replicationCountActual, label FROM StoredFileVersion",
            now;
        // The old table has to go before the rename, since its name is still taken until then.
        session() << "DROP TABLE StoredFileVersion", now;
        session() << "ALTER TABLE StoredFileVersion_v2 RENAME TO StoredFileVersion", now;
        break;
    case 3:
        // A second rebuild of the same kind, this time to turn permissions from text into an
        // integer.
        session() << "CREATE TABLE StoredFileVersion_v3 (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                     "fileInfoGUID TEXT NOT NULL, status INT NOT NULL, state INT NOT NULL, origDateStored INT NOT "
                     "NULL, versionDate INT NOT NULL, versionNumber INT NOT NULL, size INT NOT NULL, permissions INT "
                     "NOT NULL DEFAULT 0, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID INT NOT NULL "
                     "DEFAULT 0, replicationCount INT NOT NULL, replicationCountActual INT NOT NULL, label TEXT, "
                     "UNIQUE(fileInfoGUID, versionNumber), FOREIGN KEY(fileInfoGUID) REFERENCES "
                     "FileInfo(fileInfoGUID))",
            now;
        // Here permissions is the column left out, so existing rows start again at 0.
        // encryptionKeyID is copied, as step 2 has already made it an integer.
        session() << "INSERT INTO StoredFileVersion_v3 (id, fileInfoGUID, status, state, origDateStored, "
                     "versionDate, versionNumber, size, symLinkPath, owner, groupName, encryptionKeyID, "
                     "replicationCount, replicationCountActual, label) SELECT id, fileInfoGUID, status, state, "
                     "origDateStored, versionDate, versionNumber, size, symLinkPath, owner, groupName, "
                     "encryptionKeyID, replicationCount, replicationCountActual, label FROM StoredFileVersion",
            now;
        session() << "DROP TABLE StoredFileVersion", now;
        session() << "ALTER TABLE StoredFileVersion_v3 RENAME TO StoredFileVersion", now;
        break;
    case 4:
        // A plain ADD COLUMN is enough here. SQLite accepts a new NOT NULL column only with a
        // default that is not NULL, and existing rows then read as 0.
        session() << "ALTER TABLE StoredFileVersion ADD COLUMN skipState INT NOT NULL DEFAULT 0", now;
        break;
    case 5:
        // A restore as of a date takes each file's latest version stored by then
        // from this index, without sorting the file's versions.
        session() << "CREATE INDEX IF NOT EXISTS StoredFileVersion_FileInfoGUID_OrigDateStored_IDX ON "
                     "StoredFileVersion (fileInfoGUID, origDateStored)",
            now;
        break;
    case 6:
        // Partial indexes, small beside the table: the versions still being
        // stored (a job's start abandons a plan's leftovers), and those skipped
        // for size (a job's work list takes files whose newest version is one).
        session() << "CREATE INDEX IF NOT EXISTS StoredFileVersion_Status_FileInfoGUID_VersionNumber_IDX ON "
                     "StoredFileVersion (status, fileInfoGUID, versionNumber) WHERE status = " +
                         std::to_string(kStoring),
            now;
        // The value is written into the text because SQLite allows no bound parameters in the
        // condition of a partial index.
        session() << "CREATE INDEX IF NOT EXISTS StoredFileVersion_SkipState_FileInfoGUID_IDX ON StoredFileVersion "
                     "(skipState, fileInfoGUID) WHERE skipState = " +
                         std::to_string(kSkipped),
            now;
        break;
    // Numbers without a step, such as 1, change nothing.
    default:
        break;
    }
}

// The values are bound to the question marks in the order given. The return value does not tell
// whether a row was found: for that, callers look at out.isValid(), which extract sets when it
// reads a row.
template <class... Values>
bool StoredFileVersionStore::readRow(const std::string& sql, StoredFileVersion& out, const Values&... values) {
    return runCatching(*this, [&] { selectRow(session(), sql, out, values...); });
}

// The counterpart for several rows. A query that matches nothing leaves the list without new
// entries.
template <class... Values>
bool StoredFileVersionStore::readRows(const std::string& sql, VersionList& out, const Values&... values) {
    return runCatching(*this, [&] { appendRows(session(), sql, out, values...); });
}

bool StoredFileVersionStore::getLatestFileVersion(const std::string& fileInfoGUID, StoredFileVersion& out) {
    return readRow(kLatestVersionQuery, out,
                      dbText(fileInfoGUID));
}

bool StoredFileVersionStore::getVersionByID(std::int32_t id, StoredFileVersion& out) {
    return readRow(kVersionByIdQuery, out, id);
}

bool StoredFileVersionStore::getVersion(const std::string& fileInfoGUID, std::int32_t versionNumber,
                                        StoredFileVersion& out) {
    return readRow(kVersionQuery, out, dbText(fileInfoGUID),
                      versionNumber);
}

// False only speaks of a failed query. If no version had been stored by the date, out is simply
// not filled, so check isValid().
bool StoredFileVersionStore::getVersionAsOf(const std::string& fileInfoGUID, const Poco::DateTime& date,
                                            StoredFileVersion& out) {
    return readRow(kVersionAsOfQuery, out, dbText(fileInfoGUID), kDeleted, dbDate(date));
}

bool StoredFileVersionStore::getOldestVersion(const std::string& fileInfoGUID, StoredFileVersion& out) {
    return readRow(kOldestVersionQuery, out, dbText(fileInfoGUID), kStored, kNormal, kSkipped);
}

bool StoredFileVersionStore::getFileVersions(const std::string& fileInfoGUID, VersionList& out) {
    return readRows(kFileVersionsQuery, out,
                    dbText(fileInfoGUID), kDeleted);
}

// Leaves out deletion records only, so versions still being stored are among the rows.
// getStoredVersionSizesOfFiles, by contrast, takes complete versions alone.
bool StoredFileVersionStore::getVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs, VersionList& out) {
    return runCatching(*this, [&] {
        appendRowsOfKeys(session(), kVersionsOfFilesQuery, out, fileInfoGUIDs, kDeleted);
    });
}

bool StoredFileVersionStore::getStoredVersionSizesOfFiles(const std::vector<std::string>& fileInfoGUIDs,
                                                          std::vector<StoredVersionSize>& out) {
    return runCatching(*this, [&] {
        appendRowsOfKeys(session(), kStoredVersionSizesOfFilesQuery, out, fileInfoGUIDs, kStored);
    });
}

bool StoredFileVersionStore::getLatestVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs,
                                                      VersionList& out) {
    return runCatching(*this, [&] { appendRowsOfKeys(session(), kLatestVersionsOfFilesQuery, out, fileInfoGUIDs); });
}

bool StoredFileVersionStore::getOldestVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs,
                                                      VersionList& out) {
    return runCatching(*this, [&] {
        appendRowsOfKeys(session(), kOldestVersionsOfFilesQuery, out, fileInfoGUIDs, kStored, kNormal, kSkipped);
    });
}

// An id without a row yields no entry, so the list can be shorter than ids, and its order need not
// follow theirs. Match the results by their id, not by position.
bool StoredFileVersionStore::getVersionsByIDs(const std::vector<std::uint64_t>& ids, VersionList& out) {
    return runCatching(*this, [&] { appendRowsOfKeys(session(), kVersionsByIdsQuery, out, ids); });
}

// Compares the replicationCount column, not replicationCountActual, and includes unfinished
// versions, since only deletion records are excluded.
bool StoredFileVersionStore::getVersionsWithReplicationCountOtherThan(const std::string& fileInfoGUID,
                                                                      std::int32_t count, VersionList& out) {
    return readRows(kVersionsWithOtherReplicationCountQuery, out, dbText(fileInfoGUID), kDeleted, count);
}

// Includes versions skipped for size. getUnskippedVersionsInState applies the same conditions but
// leaves those out.
bool StoredFileVersionStore::getVersionsInState(const std::string& fileInfoGUID, VersionList& out) {
    return readRows(kVersionsInStateQuery, out, dbText(fileInfoGUID), kStored, kNormal);
}

// The status is not bound, as it stands in the query's text. Rows come sorted by file and then by
// number, so the versions of one file lie together.
bool StoredFileVersionStore::getUnfinishedVersionsOfPlan(const std::string& backupPlanGUID, VersionList& out) {
    return readRows(kUnfinishedVersionsOfPlanQuery, out, kNotSkipped, dbText(backupPlanGUID));
}

bool StoredFileVersionStore::getUnskippedVersionsInState(const std::string& fileInfoGUID, VersionList& out) {
    return readRows(kUnskippedVersionsInStateQuery, out, dbText(fileInfoGUID), kStored, kNormal, kSkipped);
}

// If from is later than to, no date can meet both bounds and no version is found.
bool StoredFileVersionStore::getVersionsInStateBetween(const std::string& fileInfoGUID, const Poco::DateTime& from,
                                                       const Poco::DateTime& to, VersionList& out) {
    return readRows(kVersionsInStateBetweenQuery, out, dbText(fileInfoGUID), kStored, kNormal, dbDate(from), dbDate(to));
}

bool StoredFileVersionStore::getUnskippedVersionsInStateBetween(const std::string& fileInfoGUID,
                                                                const Poco::DateTime& from, const Poco::DateTime& to,
                                                                VersionList& out) {
    return readRows(kUnskippedVersionsInStateBetweenQuery, out, dbText(fileInfoGUID), kStored, kNormal, kSkipped, dbDate(from), dbDate(to));
}

// Opens no transaction of its own: each caller runs it inside the one that changed the versions,
// so that rows and counters are committed or rolled back together. For versions 1 and 2 and a
// deletion record 3, the latest number becomes 2 and the count 2.
void StoredFileVersionStore::recomputeCounters(const std::string& fileInfoGUID) {
    // Stays 0 when the query finds no row, which is the case once a file has nothing left but
    // deletion records.
    std::int32_t latest = 0;
    selectRow(session(), kLatestVersionNumberQuery, latest, dbText(fileInfoGUID), kDeleted);
    executeStatement(session(), kSetLatestVersionNumStatement, latest, dbText(fileInfoGUID));
    executeStatement(session(), kCountVersionsStatement, dbText(fileInfoGUID), kDeleted, dbText(fileInfoGUID));
}

// The insert picks the number itself, one above the file's highest: after 4 comes 5. For a file
// without versions the inner max is NULL, so the constant 1 in the UNION wins. Since the caller
// cannot know that number or the id, the row is read back.
bool StoredFileVersionStore::addFileVersion(const FileInfo& file, StoredFileVersion& version) {
    StoredFileVersion stored;
    const bool added = runInTransaction(*this, session(), [&] {
        // The number by subquery over the file's versions.
        insertVersion(session(), kAddVersionStatement, file, version, dbText(file.fileInfoGUID));
        // The new row has the file's highest number, so the query for the latest version finds it,
        // and being inside the same transaction it sees the insert before the commit.
        if (!getLatestFileVersion(file.fileInfoGUID, stored) || !stored.isValid()) {
            return false; // the guard rolls the insert back
        }
        const std::string guid = stored.getFileInfoGUID();
        executeStatement(session(), kSetLatestVersionNumStatement, stored.versionNumber, dbText(guid));
        // A deletion record is not counted as a version, in line with kCountVersionsStatement.
        if (stored.status != StoredFileVersion::StatusDeleted) {
            Poco::Int64 count = 0;
            selectRow(session(), kNumVersionsQuery, count, dbText(guid));
            executeStatement(session(), kSetNumVersionsStatement, count + 1, dbText(guid));
        }
        markDatabaseDirty(session());
        return true;
    });
    // The caller's object is replaced only once the transaction has succeeded, so after a failure
    // it is as it was passed in.
    if (added) {
        version = stored;
    }
    return added;
}

// For a caller that has already chosen the number. No query looks for the highest one, and the
// counters in FileInfo are not touched. updateStatusAndDates brings them up to date later, while
// updateOwnStatus and updateOwnStatusAndDates do not.
bool StoredFileVersionStore::addStoringVersion(const FileInfo& file, std::int32_t versionNumber,
                                               StoredFileVersion& version) {
    sqlite3_int64 id = 0;
    const bool added = runInTransaction(*this, session(), [&] {
        insertVersion(session(), kAddNumberedVersionStatement, file, version, versionNumber);
        // SQLite reports the last row inserted on this connection, so any other insert in between
        // would replace the id wanted here.
        id = sqlite3_last_insert_rowid(sqliteHandleOf(session())); // before the dirty flag's row
        markDatabaseDirty(session());
    });
    // Only the fields that the insert settled are filled in, and only on success. The others
    // already hold what was written.
    if (added) {
        version.id = static_cast<std::uint64_t>(id);
        version.fileInfoGUID = file.fileInfoGUID;
        version.versionNumber = versionNumber;
        version.valid = true;
    }
    return added;
}

// An invalid version makes Poco's assertion throw before a transaction opens, unlike in setStatus,
// which returns false and sets lastError. The counters are recomputed because a change of status
// can add a version to the count or take it out.
bool StoredFileVersionStore::updateStatusAndDates(const StoredFileVersion& version) {
    poco_assert_msg(version.isValid(), "data.isValid()");
    return runInTransaction(*this, session(), [&] {
        if (!updateOwnRow(version))
            return false; // the guard rolls back
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
        return true;
    });
}

// Writes the version's row without recomputing the file's counters in FileInfo, which is what sets
// it apart from updateStatusAndDates.
bool StoredFileVersionStore::updateOwnStatusAndDates(const StoredFileVersion& version) {
    return updateOwnRowAlone(version, true);
}

// Dates changed in the object are not written. The counters stay as they are here too.
bool StoredFileVersionStore::updateOwnStatus(const StoredFileVersion& version) {
    return updateOwnRowAlone(version, false);
}

bool StoredFileVersionStore::updateOwnRowAlone(const StoredFileVersion& version, bool withDates) {
    poco_assert_msg(version.isValid(), "data.isValid()");
    return runInTransaction(*this, session(), [&] {
        if (!updateOwnRow(version, withDates))
            return false;
        markDatabaseDirty(session());
        return true;
    });
}

// Expects a transaction opened by the caller, which returns false from it when this fails so that
// it is rolled back.
bool StoredFileVersionStore::updateOwnRow(const StoredFileVersion& version, bool withDates) {
    const auto status = static_cast<std::int32_t>(version.status);
    // SQLite counts the rows matched, even if the new values equal the old ones. Writing the same
    // status again therefore still gives 1, and 0 means that no row has this id and GUID.
    const long long changed =
        withDates ? executeCounted(session(), kUpdateStatusAndDatesStatement, status, dbDate(version.origDateStored),
                                   dbDate(version.versionDate), dbUInt64(version.id), dbText(version.fileInfoGUID))
                  : executeCounted(session(), kUpdateStatusStatement, status, dbUInt64(version.id),
                                   dbText(version.fileInfoGUID));
    if (changed == 1)
        return true;
    lastError = "no version " + std::to_string(version.id) + " of file " + version.fileInfoGUID;
    return false;
}

// The identity is needed only when the new status is the deleted one.
bool StoredFileVersionStore::setStatus(const VRIdentifier& identity, const StoredFileVersion& version,
                                       std::int32_t status) {
    if (!version.isValid()) {
        lastError = kInvalidObject;
        return false;
    }
    // Deletion does not store the status: it releases the version's chunks and removes its row.
    // That involves the storage service, so it must not run inside the transaction below.
    if (status == kDeleted) {
        return deleteFileVersion(identity, version);
    }
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), kSetStatusStatement, status, dbUInt64(version.id));
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
        return true;
    });
}

// A version is deleted in three steps, none of which holds the catalog across
// the network: it is withdrawn (a complete version goes back to status 1,
// which no restore, copy count or pruning reads), its chunks are released at
// the storage service, and then its rows go. Stopped at any point, it is left
// either whole or as an unfinished version that the next backup job of its
// plan releases; its chunk rows stay until every chunk is released.
bool StoredFileVersionStore::deleteFileVersion(const VRIdentifier& identity, const StoredFileVersion& version) {
    poco_assert_msg(version.isValid(), "data.isValid()");
    requireLocalIdentity(identity);
    // A version that is not complete matches no row in the withdrawal, yet the release goes on. An
    // unfinished version can thus be deleted in the same way.
    const bool withdrawn = runInTransaction(*this, session(), [&] { withdraw(version); });
    return withdrawn && releaseWithdrawnVersion(identity, version);
}

// The caller's copy may be out of date by the time pruning reaches it, so the row is read again
// and judged as it is now. Problems with the version give false and lastError, while an unsuitable
// identity fails an assertion.
bool StoredFileVersionStore::deletePrunableVersion(const VRIdentifier& identity, const StoredFileVersion& version) {
    if (!version.isValid()) {
        lastError = kInvalidObject;
        return false;
    }
    requireLocalIdentity(identity);
    // The transaction holds the write lock from its start, so a lock set after
    // this read finds the version withdrawn, and one set before it is seen here.
    StoredFileVersion current;
    const bool withdrawn = runInTransaction(*this, session(), [&] {
        if (!readRow(kSelect + " FROM StoredFileVersion WHERE id = ?", current, dbUInt64(version.id)))
            return false;
        // A row that is gone, protected or not complete is refused. If a version was listed as
        // normal and then protected before this call, the row read here shows it and nothing is
        // withdrawn.
        if (!current.isValid() || current.state == StoredFileVersion::StateProtected ||
            current.status != StoredFileVersion::StatusStored) {
            lastError = "Version is no longer prunable";
            return false;
        }
        // From here on the row just read is used, not the caller's copy.
        withdraw(current);
        return true;
    });
    return withdrawn && releaseWithdrawnVersion(identity, current);
}

// Both checks throw when they fail, and callers make them before the first write, so nothing has
// been changed by then.
void StoredFileVersionStore::requireLocalIdentity(const VRIdentifier& identity) {
    poco_assert(identity.isValid());
    poco_assert(identity.isLocalID());
}

// Must run in the caller's transaction. The statement asks for the complete status, so a version
// at any other status keeps it.
void StoredFileVersionStore::withdraw(const StoredFileVersion& version) {
    executeStatement(session(), kWithdrawStatement, kStoring, dbUInt64(version.id), kStored);
    markDatabaseDirty(session());
}

// Expects the withdrawal to be committed already. The store for chunks uses the same session, so
// the rows it deletes below belong to the transaction opened here.
bool StoredFileVersionStore::releaseWithdrawnVersion(const VRIdentifier& identity, const StoredFileVersion& version) {
    ChunkInfoStore chunks(&session());
    // On failure the version stays at status 1 with its chunk rows, which are what a later attempt
    // needs to release the rest. The error is copied because the chunk store is a separate object
    // with its own lastError.
    if (!chunks.releaseChunksAtService(identity, version)) {
        copyLastError(chunks);
        return false;
    }
    // Chunk rows, version row and counters change together, so a failure cannot leave a version
    // without its chunk rows.
    return runInTransaction(*this, session(), [&] {
        chunks.deleteRowsOfVersion(version);
        executeStatement(session(), kDeleteVersionStatement, dbUInt64(version.id));
        // Runs after the delete so that the count no longer includes this version. The GUID comes
        // from the object, as the row is gone.
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
    });
}

// The statement must take the new value first and the id second. Nothing checks that a row
// matched, in contrast to updateOwnRow, so an id that no longer exists goes unreported.
template <class Value>
bool StoredFileVersionStore::updateColumn(const std::string& sql, const StoredFileVersion& version,
                                          const Value& value, bool markDirty) {
    if (!version.isValid()) {
        lastError = kInvalidObject;
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        executeStatement(session(), sql, value, dbUInt64(version.id));
        if (markDirty) {
            markDatabaseDirty(session());
        }
    });
}

// Only the state changes. The counters in FileInfo depend on status alone, so they need no
// recomputing.
bool StoredFileVersionStore::setState(const StoredFileVersion& version, std::int32_t state) {
    return updateColumn("UPDATE StoredFileVersion SET state = ? WHERE id = ?", version, state, true);
}

bool StoredFileVersionStore::setLabel(const StoredFileVersion& version, const std::string& label) {
    return updateColumn("UPDATE StoredFileVersion SET label = ? WHERE id = ?", version, dbText(label), true);
}

bool StoredFileVersionStore::setReplicationCountActual(const StoredFileVersion& version, std::int32_t count) {
    return updateColumn("UPDATE OR FAIL StoredFileVersion SET replicationCountActual = ? WHERE id = ?", version, count, true);
}

// The only one of these setters that passes false, so the write is committed without setting the
// dirty flag.
bool StoredFileVersionStore::setReplicationCount(const StoredFileVersion& version, std::int32_t count) {
    return updateColumn(kSetReplicationCountStatement, version, count, false);
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::ColumnPreparer;
using zarv::data::ColumnReader;
using zarv::data::ColumnWriter;
using zarv::data::StoredFileVersion;

namespace {

// The columns in table order, for binding and for preparing.
template <class Cursor>
void writeColumns(Cursor&& cursor, const StoredFileVersion& v) {
    // The order must be that of kStoredFileVersionColumns, since each value takes the next
    // position. The enums go through as integers, and valid is left out because it is not a
    // column.
    cursor << v.id << v.fileInfoGUID << static_cast<Poco::Int32>(v.status) << static_cast<Poco::Int32>(v.state)
           << v.origDateStored << v.versionDate << v.versionNumber << v.size << v.permissions << v.symLinkPath
           << v.owner << v.groupName << v.encryptionKeyID << v.replicationCount << v.replicationCountActual
           << v.label << static_cast<Poco::Int32>(v.skipState);
}

} // namespace

void TypeHandler<StoredFileVersion>::bind(std::size_t pos, const StoredFileVersion& v, AbstractBinder::Ptr binder,
                                          AbstractBinder::Direction dir) {
    writeColumns(ColumnWriter(pos, binder, dir), v);
}

void TypeHandler<StoredFileVersion>::prepare(std::size_t pos, const StoredFileVersion& v,
                                             AbstractPreparator::Ptr preparator) {
    writeColumns(ColumnPreparer(pos, preparator), v);
}

// The enums are read into integers first and converted afterwards, because the reader fills plain
// column types. The defaults are passed along column by column for values that are NULL.
void TypeHandler<StoredFileVersion>::extract(std::size_t pos, StoredFileVersion& v, const StoredFileVersion& defaults,
                                             AbstractExtractor::Ptr extractor) {
    Poco::Int32 status = 0;
    Poco::Int32 state = 0;
    Poco::Int32 skipState = 0;
    ColumnReader(pos, extractor)
        .read(v.id, defaults.id)
        .read(v.fileInfoGUID, defaults.fileInfoGUID)
        .read(status, static_cast<Poco::Int32>(defaults.status))
        .read(state, static_cast<Poco::Int32>(defaults.state))
        .read(v.origDateStored, defaults.origDateStored)
        .read(v.versionDate, defaults.versionDate)
        .read(v.versionNumber, defaults.versionNumber)
        .read(v.size, defaults.size)
        .read(v.permissions, defaults.permissions)
        .read(v.symLinkPath, defaults.symLinkPath)
        .read(v.owner, defaults.owner)
        .read(v.groupName, defaults.groupName)
        .read(v.encryptionKeyID, defaults.encryptionKeyID)
        .read(v.replicationCount, defaults.replicationCount)
        .read(v.replicationCountActual, defaults.replicationCountActual)
        .read(v.label, defaults.label)
        .read(skipState, static_cast<Poco::Int32>(defaults.skipState));
    v.status = static_cast<StoredFileVersion::Status>(status);
    v.state = static_cast<StoredFileVersion::State>(state);
    v.skipState = static_cast<StoredFileVersion::SkipState>(skipState);
    // Marks the object as read from a row. An object that no query filled stays invalid, which is
    // how callers detect that nothing was found.
    v.valid = true;
}

// Follows the four columns of kStoredVersionSizesOfFilesQuery, not the full column list. No valid
// flag is set here, as these objects are collected in a list where each entry stands for a row.
void TypeHandler<zarv::data::StoredVersionSize>::extract(std::size_t pos, zarv::data::StoredVersionSize& v,
                                                        const zarv::data::StoredVersionSize& defaults,
                                                        AbstractExtractor::Ptr extractor) {
    ColumnReader(pos, extractor)
        .read(v.id, defaults.id)
        .read(v.fileInfoGUID, defaults.fileInfoGUID)
        .read(v.versionNumber, defaults.versionNumber)
        .read(v.size, defaults.size);
}

} // namespace Poco::Data
