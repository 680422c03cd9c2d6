#include "datastore/StoredFileVersionStore.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoreOperation.h"

#include <Poco/Bugcheck.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Defined before the statements built from it.
const std::string kStoredFileVersionColumns =
    "id, fileInfoGUID, status, state, origDateStored, versionDate, versionNumber, size, permissions, symLinkPath, "
    "owner, groupName, encryptionKeyID, replicationCount, replicationCountActual, label, skipState";

namespace {

const std::string kTable = "StoredFileVersion";
const std::string kSelect = "SELECT " + kStoredFileVersionColumns;
const std::string kInvalidObject = "Invalid object";

constexpr std::int32_t kStored = StoredFileVersion::StatusStored;
constexpr std::int32_t kDeleted = StoredFileVersion::StatusDeleted;
constexpr std::int32_t kNormal = StoredFileVersion::StateNormal;
constexpr std::int32_t kSkipped = StoredFileVersion::SkippedForSize;
constexpr std::int32_t kStoring = StoredFileVersion::StatusStoring;
constexpr std::int32_t kNotSkipped = StoredFileVersion::NotSkipped;

} // namespace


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

int StoredFileVersionStore::getLatestVersion(const std::string& table) { return table == kTable ? 4 : 0; }

void StoredFileVersionStore::createSchema(const std::string&) {
    session() << "CREATE TABLE StoredFileVersion (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, fileInfoGUID "
                 "TEXT NOT NULL, status INT, state INT, origDateStored INT, versionDate INT, versionNumber INT, size "
                 "INT, permissions TEXT, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID TEXT, "
                 "replicationCount INT, replicationCountActual INT, label TEXT, UNIQUE(fileInfoGUID, versionNumber), "
                 "FOREIGN KEY(fileInfoGUID) REFERENCES FileInfo(fileInfoGUID))",
        now;
}

void StoredFileVersionStore::upgradeSchema(const std::string&, int version) {
    switch (version) {
    case 2:
        session() << "CREATE TABLE StoredFileVersion_v2 (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                     "fileInfoGUID TEXT NOT NULL, status INT NOT NULL, state INT NOT NULL, origDateStored INT NOT "
                     "NULL, versionDate INT NOT NULL, versionNumber INT NOT NULL, size INT NOT NULL, permissions "
                     "TEXT, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID INT NOT NULL DEFAULT 0, "
                     "replicationCount INT NOT NULL, replicationCountActual INT NOT NULL, label TEXT, "
                     "UNIQUE(fileInfoGUID, versionNumber), FOREIGN KEY(fileInfoGUID) REFERENCES "
                     "FileInfo(fileInfoGUID))",
            now;
        session() << "INSERT INTO StoredFileVersion_v2 (id, fileInfoGUID, status, state, origDateStored, "
                     "versionDate, versionNumber, size, permissions, symLinkPath, owner, groupName, "
                     "replicationCount, replicationCountActual, label) SELECT id, fileInfoGUID, status, state, "
                     "origDateStored, versionDate, versionNumber, size, permissions, symLinkPath, owner, groupName, "
                     "replicationCount, replicationCountActual, label FROM StoredFileVersion",
            now;
        session() << "DROP TABLE StoredFileVersion", now;
        session() << "ALTER TABLE StoredFileVersion_v2 RENAME TO StoredFileVersion", now;
        break;
    case 3:
        session() << "CREATE TABLE StoredFileVersion_v3 (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                     "fileInfoGUID TEXT NOT NULL, status INT NOT NULL, state INT NOT NULL, origDateStored INT NOT "
                     "NULL, versionDate INT NOT NULL, versionNumber INT NOT NULL, size INT NOT NULL, permissions INT "
                     "NOT NULL DEFAULT 0, symLinkPath TEXT, owner TEXT, groupName TEXT, encryptionKeyID INT NOT NULL "
                     "DEFAULT 0, replicationCount INT NOT NULL, replicationCountActual INT NOT NULL, label TEXT, "
                     "UNIQUE(fileInfoGUID, versionNumber), FOREIGN KEY(fileInfoGUID) REFERENCES "
                     "FileInfo(fileInfoGUID))",
            now;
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
        session() << "ALTER TABLE StoredFileVersion ADD COLUMN skipState INT NOT NULL DEFAULT 0", now;
        break;
    default:
        break;
    }
}

template <class... Values>
bool StoredFileVersionStore::readSingle(const std::string& suffix, StoredFileVersion& out, const Values&... values) {
    return runCatching(*this, [&] { selectRow(session(), kSelect + suffix, out, values...); });
}

template <class... Values>
bool StoredFileVersionStore::readList(const std::string& suffix, VersionList& out, const Values&... values) {
    return runCatching(*this, [&] { appendRows(session(), kSelect + suffix, out, values...); });
}

bool StoredFileVersionStore::getLatestFileVersion(const std::string& fileInfoGUID, StoredFileVersion& out) {
    return readSingle(" FROM StoredFileVersion WHERE fileInfoGUID = ? ORDER BY versionNumber DESC LIMIT 1", out,
                      dbText(fileInfoGUID));
}

bool StoredFileVersionStore::getVersionByID(std::int32_t id, StoredFileVersion& out) {
    return readSingle(" FROM StoredFileVersion WHERE id = ? ORDER BY versionNumber", out, id);
}

bool StoredFileVersionStore::getVersion(const std::string& fileInfoGUID, std::int32_t versionNumber,
                                        StoredFileVersion& out) {
    return readSingle(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND versionNumber = ?", out, dbText(fileInfoGUID),
                      versionNumber);
}

bool StoredFileVersionStore::getVersionAsOf(const std::string& fileInfoGUID, const Poco::DateTime& date,
                                            StoredFileVersion& out) {
    return readSingle(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status != ? AND origDateStored <= ? "
                      "ORDER BY origDateStored DESC LIMIT 1",
                      out, dbText(fileInfoGUID), kDeleted, dbDate(date));
}

bool StoredFileVersionStore::getOldestVersion(const std::string& fileInfoGUID, StoredFileVersion& out) {
    return readSingle(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
                      " ORDER BY versionNumber ASC LIMIT 1",
                      out, dbText(fileInfoGUID), kStored, kNormal, kSkipped);
}

bool StoredFileVersionStore::getFileVersions(const std::string& fileInfoGUID, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status <> ? ORDER BY versionNumber DESC", out,
                    dbText(fileInfoGUID), kDeleted);
}

bool StoredFileVersionStore::getVersionsWithReplicationCountOtherThan(const std::string& fileInfoGUID,
                                                                      std::int32_t count, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status <> ?  AND replicationCount <> ? ORDER "
                    "BY versionNumber DESC",
                    out, dbText(fileInfoGUID), kDeleted, count);
}

bool StoredFileVersionStore::getVersionsInState(const std::string& fileInfoGUID, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? ORDER BY "
                    "versionNumber ASC",
                    out, dbText(fileInfoGUID), kStored, kNormal);
}

bool StoredFileVersionStore::getUnfinishedVersionsOfPlan(const std::string& backupPlanGUID, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE status = ? AND skipState = ? AND fileInfoGUID IN (SELECT "
                    "fileInfoGUID FROM FileInfo WHERE backupPlanGUID = ?) ORDER BY fileInfoGUID, versionNumber",
                    out, kStoring, kNotSkipped, dbText(backupPlanGUID));
}

bool StoredFileVersionStore::getUnskippedVersionsInState(const std::string& fileInfoGUID, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
                    "ORDER BY versionNumber ASC",
                    out, dbText(fileInfoGUID), kStored, kNormal, kSkipped);
}

bool StoredFileVersionStore::getVersionsInStateBetween(const std::string& fileInfoGUID, const Poco::DateTime& from,
                                                       const Poco::DateTime& to, VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND versionDate >= ? "
                    "AND versionDate <= ? ORDER BY versionNumber ASC",
                    out, dbText(fileInfoGUID), kStored, kNormal, dbDate(from), dbDate(to));
}

bool StoredFileVersionStore::getUnskippedVersionsInStateBetween(const std::string& fileInfoGUID,
                                                                const Poco::DateTime& from, const Poco::DateTime& to,
                                                                VersionList& out) {
    return readList(" FROM StoredFileVersion WHERE fileInfoGUID = ? AND status = ? AND state = ? AND skipState != ? "
                    "AND versionDate >= ? AND versionDate <= ? ORDER BY versionNumber ASC",
                    out, dbText(fileInfoGUID), kStored, kNormal, kSkipped, dbDate(from), dbDate(to));
}

void StoredFileVersionStore::recomputeCounters(const std::string& fileInfoGUID) {
    std::int32_t latest = 0;
    session() << "SELECT versionNumber FROM StoredFileVersion WHERE fileInfoGUID = ? AND status != ? ORDER BY "
                 "versionNumber DESC LIMIT 1",
        bind(dbText(fileInfoGUID)), bind(kDeleted), into(latest), now;
    session() << "UPDATE FileInfo SET latestFileVersionNum = ? WHERE fileInfoGUID = ?", bind(latest),
        bind(dbText(fileInfoGUID)), now;
    session() << "UPDATE FileInfo SET numVersions = (SELECT COUNT(*) FROM StoredFileVersion WHERE fileInfoGUID = ? "
                 "AND status != ?) WHERE fileInfoGUID = ?",
        bind(dbText(fileInfoGUID)), bind(kDeleted), bind(dbText(fileInfoGUID)), now;
}

bool StoredFileVersionStore::addFileVersion(const FileInfo& file, StoredFileVersion& version) {
    StoredFileVersion stored;
    const bool added = runInTransaction(*this, session(), [&] {
        session() << "INSERT INTO StoredFileVersion(fileInfoGUID, status, state, origDateStored, versionDate, size, "
                     "permissions, symLinkPath, owner, groupName, encryptionKeyID, replicationCount, "
                     "replicationCountActual, label, skipState, versionNumber) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?, (SELECT max(versionNumber) FROM (SELECT max(versionNumber) + 1 AS versionNumber "
                     "FROM StoredFileVersion WHERE fileInfoGUID = ? UNION SELECT 1 AS versionNumber) ))",
            bind(dbText(file.fileInfoGUID)), bind(static_cast<std::int32_t>(version.status)),
            bind(static_cast<std::int32_t>(version.state)), bind(dbDate(version.origDateStored)),
            bind(dbDate(version.versionDate)), bind(dbUInt64(version.size)), bind(dbUInt64(version.permissions)),
            bind(dbText(version.symLinkPath)), bind(dbText(version.owner)), bind(dbText(version.groupName)),
            bind(version.encryptionKeyID), bind(version.replicationCount), bind(version.replicationCountActual),
            bind(dbText(version.label)), bind(static_cast<std::int32_t>(version.skipState)),
            bind(dbText(file.fileInfoGUID)), now;
        if (!getLatestFileVersion(file.fileInfoGUID, stored) || !stored.isValid()) {
            return false; // the guard rolls the insert back
        }
        const std::string guid = stored.getFileInfoGUID();
        session() << "UPDATE FileInfo SET latestFileVersionNum = ? WHERE fileInfoGUID = ?", bind(stored.versionNumber),
            bind(dbText(guid)), now;
        if (stored.status != StoredFileVersion::StatusDeleted) {
            Poco::Int64 count = 0;
            session() << "SELECT numVersions FROM FileInfo WHERE fileInfoGUID = ?", bind(dbText(guid)), into(count),
                now;
            session() << "UPDATE FileInfo SET numVersions = ? WHERE fileInfoGUID = ?", bind(count + 1),
                bind(dbText(guid)), now;
        }
        markDatabaseDirty(session());
        return true;
    });
    if (added) {
        version = stored;
    }
    return added;
}

bool StoredFileVersionStore::updateStatusAndDates(const StoredFileVersion& version) {
    poco_assert_msg(version.isValid(), "data.isValid()");
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE StoredFileVersion SET status = ?, origDateStored = ?, versionDate = ? WHERE id = ?",
            bind(static_cast<std::int32_t>(version.status)), bind(dbDate(version.origDateStored)),
            bind(dbDate(version.versionDate)), bind(dbUInt64(version.id)), now;
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
    });
}

bool StoredFileVersionStore::setStatus(const VRIdentifier& identity, const StoredFileVersion& version,
                                       std::int32_t status) {
    if (!version.isValid()) {
        lastError = kInvalidObject;
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        if (status == kDeleted) {
            return deleteFileVersion(identity, version);
        }
        session() << "UPDATE StoredFileVersion SET status = ? WHERE id = ?", bind(status), bind(dbUInt64(version.id)),
            now;
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
        return true;
    });
}

bool StoredFileVersionStore::deleteFileVersion(const VRIdentifier& identity, const StoredFileVersion& version) {
    poco_assert_msg(version.isValid(), "data.isValid()");
    return runInTransaction(*this, session(), [&] {
        ChunkInfoStore chunks(&session());
        if (!chunks.deleteChunksForVersion(identity, version)) {
            copyLastError(chunks);
            return false;
        }
        session() << "DELETE FROM StoredFileVersion WHERE fileInfoGUID = ? AND versionNumber = ?",
            bind(dbText(version.fileInfoGUID)), bind(version.versionNumber), now;
        recomputeCounters(version.fileInfoGUID);
        markDatabaseDirty(session());
        return true;
    });
}

template <class Value>
bool StoredFileVersionStore::updateColumn(const std::string& sql, const StoredFileVersion& version,
                                          const Value& value, bool markDirty) {
    if (!version.isValid()) {
        lastError = kInvalidObject;
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        session() << sql, bind(value), bind(dbUInt64(version.id)), now;
        if (markDirty) {
            markDatabaseDirty(session());
        }
    });
}

bool StoredFileVersionStore::setState(const StoredFileVersion& version, std::int32_t state) {
    return updateColumn("UPDATE StoredFileVersion SET state = ? WHERE id = ?", version, state, true);
}

bool StoredFileVersionStore::setLabel(const StoredFileVersion& version, const std::string& label) {
    return updateColumn("UPDATE StoredFileVersion SET label = ? WHERE id = ?", version, dbText(label), true);
}

bool StoredFileVersionStore::setReplicationCountActual(const StoredFileVersion& version, std::int32_t count) {
    return updateColumn("UPDATE StoredFileVersion SET replicationCountActual = ? WHERE id = ?", version, count, true);
}

bool StoredFileVersionStore::setReplicationCount(const StoredFileVersion& version, std::int32_t count) {
    return updateColumn("UPDATE StoredFileVersion SET replicationCount = ? WHERE id = ?", version, count, false);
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
    v.valid = true;
}

} // namespace Poco::Data
