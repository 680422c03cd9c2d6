/*
 * Keeps the chunk rows of stored file versions and removes chunks from the storage service before
 * their rows disappear. Adding a chunk checks its id, then inserts the row and marks the database
 * dirty in one transaction. deleteChunksForVersion() first has releaseChunksAtService() send a
 * request per chunk, and deletes the rows only when each request succeeded. The TypeHandler at the
 * end moves chunks to and from rows and depends on the column order of kChunkInfoColumns.
 */
#include "datastore/ChunkInfoStore.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/StoreOperation.h"
#include "datastore/StoredFileVersionStore.h"
#include "network/ChunkCommands.h"
#include "utils/Logging.h"

#include <Poco/Bugcheck.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Defined before the statements built from it.
const std::string kChunkInfoColumns = "dataGUID, storedFileVersionID, ordinal, size, offsetInFile, plainTextDigest";

namespace {

const std::string kTable = "ChunkInfo";
const std::string kSelect = "SELECT " + kChunkInfoColumns;

// Used for the trace text: origins "a" and "b" give "a, b", and an empty list gives "none".
std::string joinOrigins(const std::vector<std::string>& origins) {
    std::string text;
    for (const std::string& origin : origins) {
        text += (text.empty() ? "" : ", ") + origin;
    }
    return text.empty() ? "none" : text;
}

} // namespace

const std::string ChunkInfoStore::kChunksQuery =
    kSelect + " FROM ChunkInfo WHERE storedFileVersionID = ? ORDER BY ordinal";
// Without an ORDER BY the rows of several versions come in no promised order, so a caller that
// needs chunk order must sort them.
const std::string ChunkInfoStore::kChunksOfVersionsQuery =
    kSelect + " FROM ChunkInfo WHERE storedFileVersionID IN " + keyParameters();
const std::string ChunkInfoStore::kLastChunkQuery =
    kSelect + " FROM ChunkInfo WHERE storedFileVersionID = ? ORDER BY ordinal DESC LIMIT 1";
// OR FAIL: no statement journal (see StoredFileVersionStore's statements).
const std::string ChunkInfoStore::kAddChunkStatement =
    "INSERT OR FAIL INTO ChunkInfo(dataGUID, storedFileVersionID, ordinal, size, offsetInFile, plainTextDigest) "
    "VALUES(?, ?, (SELECT max(ordinal) FROM (SELECT max(ordinal) + 1 AS ordinal FROM ChunkInfo WHERE "
    "storedFileVersionID = ? UNION ALL SELECT 1 AS ordinal) ),  ?, ?, ?)";

// The caller chooses the ordinal here. One that the version already uses violates the UNIQUE
// constraint, and the insert fails instead of replacing the row.
const std::string ChunkInfoStore::kAddNumberedChunkStatement =
    "INSERT OR FAIL INTO ChunkInfo(dataGUID, storedFileVersionID, ordinal, size, offsetInFile, plainTextDigest) "
    "VALUES(?, ?, ?, ?, ?, ?)";

// Both sides must be valid, so a chunk that was never filled equals nothing, not even itself.
bool ChunkInfo::operator==(const ChunkInfo& other) const {
    return valid && other.valid && dataGUID == other.dataGUID && storedFileVersionID == other.storedFileVersionID &&
           ordinal == other.ordinal && size == other.size && offsetInFile == other.offsetInFile &&
           plainTextDigest_ == other.plainTextDigest_;
}

// Joins file GUID, version id and ordinal with dots: GUID "G", version 12 and ordinal 3 give
// "G.12.3". The ordinal must therefore be set before the call.
std::string makeChunkOriginID(const StoredFileVersion& version, const ChunkInfo& chunk) {
    return version.getFileInfoGUID() + "." + std::to_string(version.id) + "." + std::to_string(chunk.ordinal);
}

ChunkInfoStore::ChunkInfoStore(Poco::Data::Session* session) : BaseStore(session) {}

void ChunkInfoStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int ChunkInfoStore::getLatestVersion(const std::string&) { return 1; }

// The UNIQUE pair keeps ordinals distinct within a version. SQLite backs it with an index, which
// also suits the reads by version in ordinal order.
void ChunkInfoStore::createSchema(const std::string&) {
    session() << "CREATE TABLE ChunkInfo (dataGUID TEXT NOT NULL, storedFileVersionID INT NOT NULL, ordinal INT NOT "
                 "NULL, size INT NOT NULL, offsetInFile INT NOT NULL, plainTextDigest TEXT NOT NULL, "
                 "UNIQUE(storedFileVersionID, ordinal), FOREIGN KEY(storedFileVersionID) REFERENCES "
                 "StoredFileVersion(id))",
        now;
}

// Version 1 is the latest, so initialize() has no upgrade step to request.
void ChunkInfoStore::upgradeSchema(const std::string&, int) {}

bool ChunkInfoStore::getChunks(const StoredFileVersion& version, ChunkList& out) {
    return runCatching(*this, [&] {
        appendRows(session(), kChunksQuery, out, dbUInt64(version.id));
    });
}

bool ChunkInfoStore::getChunksOfVersions(const std::vector<std::uint64_t>& versionIDs, ChunkList& out) {
    return runCatching(*this, [&] { appendRowsOfKeys(session(), kChunksOfVersionsQuery, out, versionIDs); });
}

bool ChunkInfoStore::getLastChunk(const StoredFileVersion& version, ChunkInfo& out) {
    return runCatching(*this, [&] {
        selectRow(session(), kLastChunkQuery, out, dbUInt64(version.id));
    });
}

bool ChunkInfoStore::addChunk(const StoredFileVersion& version, ChunkInfo& chunk) {
    // A row without a chunk id could never be deleted from the storage
    // service, and so neither could its version.
    if (!chunk.dataGUID.isValid()) {
        lastError = "invalid chunk id";
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        // The version id is bound twice, once for the new row and once for the subquery that picks
        // the ordinal. With no rows yet the subquery compares NULL with 1 and yields 1; with a
        // highest ordinal of 4 it compares 5 with 1 and yields 5.
        executeStatement(session(), kAddChunkStatement, dbId(chunk.dataGUID), dbUInt64(version.id),
                         dbUInt64(version.id), chunk.size, dbUInt64(chunk.offsetInFile),
                         dbText(chunk.plainTextDigest_));
        // The statement chose the ordinal, so the row is read back to learn it. The new row has
        // the highest ordinal of its version, which is what getLastChunk() looks for, and reading
        // inside the transaction keeps the two steps together.
        if (!getLastChunk(version, chunk)) {
            return false; // the guard rolls the insert back
        }
        // Marking within the same transaction ties the dirty mark to the row: they are committed
        // or rolled back together.
        markDatabaseDirty(session());
        return true;
    });
}

bool ChunkInfoStore::addNumberedChunk(const StoredFileVersion& version, ChunkInfo& chunk, std::int32_t ordinal) {
    if (!chunk.dataGUID.isValid()) {
        lastError = "invalid chunk id";
        return false;
    }
    const bool added = runInTransaction(*this, session(), [&] {
        executeStatement(session(), kAddNumberedChunkStatement, dbId(chunk.dataGUID), dbUInt64(version.id), ordinal,
                         chunk.size, dbUInt64(chunk.offsetInFile), dbText(chunk.plainTextDigest_));
        markDatabaseDirty(session());
    });
    // Nothing is read back, because the ordinal is already known. The fields are set only after
    // success, so a failed insert leaves the caller's chunk as it was.
    if (added) {
        chunk.storedFileVersionID = version.id;
        chunk.ordinal = ordinal;
        chunk.valid = true;
    }
    return added;
}

// Sends one delete request per chunk, in ordinal order, and changes no rows itself. A version
// without chunks succeeds without a request.
bool ChunkInfoStore::releaseChunksAtService(const VRIdentifier& vrID, const StoredFileVersion& version) {
    ChunkList chunks;
    if (!getChunks(version, chunks)) {
        return false;
    }
    // Kept only for the trace after a failure: if the third request fails, it names the first two
    // origins.
    std::vector<std::string> released;
    for (const ChunkInfo& chunk : chunks) {
        const std::string origin = makeChunkOriginID(version, chunk);
        network::backup::commands::DeleteChunk command(vrID.vaultringID, chunk.dataGUID, ChunkTypeData, vrID.userID,
                                                       origin);
        if (!command.sendRequest()) {
            lastError = "Request to delete chunk originID '" + origin + "' failed - " + command.lastError;
            logTrace(lastError);
            // Every row stays; a retry asks for these again, which the service answers as done.
            logTrace("Chunks already released at the storage service: " + joinOrigins(released));
            return false;
        }
        released.push_back(origin);
    }
    return true;
}

bool ChunkInfoStore::deleteChunksForVersion(const VRIdentifier& vrID, const StoredFileVersion& version) {
    // A failed poco_assert throws instead of returning false, so the caller must make sure
    // beforehand that the version is valid and the identity is valid and local.
    poco_assert(version.isValid());
    poco_assert(vrID.isValid());
    poco_assert(vrID.isLocalID());
    // The requests come before this function's transaction, because a rollback could not bring
    // back a chunk deleted at the service. While the rows remain, they still hold the ids and
    // ordinals a retry needs; deleting them first would lose those after a failed request.
    if (!releaseChunksAtService(vrID, version)) {
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        deleteRowsOfVersion(version);
        markDatabaseDirty(session());
    });
}

// Opens no transaction, sets no dirty mark and lets exceptions pass, so the caller has to provide
// these, as deleteChunksForVersion() does.
void ChunkInfoStore::deleteRowsOfVersion(const StoredFileVersion& version) {
    session() << "DELETE FROM ChunkInfo WHERE storedFileVersionID = ?", bind(dbUInt64(version.id)), now;
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::ChunkInfo;
using zarv::data::ColumnPreparer;
using zarv::data::ColumnReader;
using zarv::data::ColumnWriter;

namespace {

// Shared by bind() and prepare() so that they cannot disagree on the column order. The forwarding
// reference lets both pass a temporary cursor.
template <class Cursor>
void writeColumns(Cursor&& cursor, const ChunkInfo& chunk) {
    cursor << chunk.dataGUID << chunk.storedFileVersionID << chunk.ordinal << chunk.size << chunk.offsetInFile
           << chunk.plainTextDigest_;
}

} // namespace

void TypeHandler<ChunkInfo>::bind(std::size_t pos, const ChunkInfo& chunk, AbstractBinder::Ptr binder,
                                  AbstractBinder::Direction dir) {
    writeColumns(ColumnWriter(pos, binder, dir), chunk);
}

void TypeHandler<ChunkInfo>::prepare(std::size_t pos, const ChunkInfo& chunk, AbstractPreparator::Ptr preparator) {
    writeColumns(ColumnPreparer(pos, preparator), chunk);
}

// Reads the six columns in the order writeColumns() uses. A new column has to be added in both
// places and in kChunkInfoColumns, or values land in the wrong fields.
void TypeHandler<ChunkInfo>::extract(std::size_t pos, ChunkInfo& chunk, const ChunkInfo& defaults,
                                     AbstractExtractor::Ptr extractor) {
    ColumnReader(pos, extractor)
        .read(chunk.dataGUID, defaults.dataGUID)
        .read(chunk.storedFileVersionID, defaults.storedFileVersionID)
        .read(chunk.ordinal, defaults.ordinal)
        .read(chunk.size, defaults.size)
        .read(chunk.offsetInFile, defaults.offsetInFile)
        .read(chunk.plainTextDigest_, defaults.plainTextDigest_);
    // valid is not a column. It is set after the last read, so an exception on the way does not
    // mark a half-filled chunk as valid.
    chunk.valid = true;
}

} // namespace Poco::Data
