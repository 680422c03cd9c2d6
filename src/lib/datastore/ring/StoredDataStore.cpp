/*
 * Stores the bytes of chunks as blobs in StoredData, one row per id and type, and converts older
 * layouts in which each chunk had a table of its own. storeChunk first copies the incoming stream
 * to a temporary file and checks its length, then writes the blob and adds the owner through
 * StoredDataOwnerStore in one transaction. Reads find the row id first and then stream the blob
 * from that row. deleteChunk leaves the owners alone; StoredDataOwnerStore calls it after removing
 * them.
 */
#include "datastore/ring/StoredDataStore.h"

#include "datastore/StoreOperation.h"
#include "datastore/ring/StoredDataOwnerStore.h"
#include "sqliteutils/SqliteBlobStream.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Logging.h"
#include "utils/StreamUtils.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <istream>
#include <memory>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kTable = "StoredData";
const std::string kDataColumn = "data";
const std::string kChunkTablePrefix = "StoredDataStore_";

// The per-chunk tables of older layouts are named by ids that other machines
// sent: always quoted, never spliced raw.
std::string quoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        // A quote inside a quoted SQL identifier is written twice: a"b becomes "a""b".
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// The chunks of an older StoredData table, ids as stored (a malformed one
// must still find its table).
void readLegacyChunks(Poco::Data::Session& session, const std::string& table, std::vector<std::string>& ids,
                      std::vector<std::int32_t>& types) {
    // `table` goes into the statement unquoted, so it must be a fixed name, as both callers pass.
    session << "SELECT DHT_ID, type FROM " + table, into(ids), into(types), now;
    poco_assert(ids.size() == types.size());
}

} // namespace

StoredDataStore::StoredDataStore(Poco::Data::Session* session) : BaseStore(session) {}

void StoredDataStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int StoredDataStore::getLatestVersion(const std::string&) { return 3; }

void StoredDataStore::createSchema(const std::string&) {
    // The first layout, with no data column and one row per id whatever its type. The steps of
    // upgradeSchema have to run on it before a chunk can be stored.
    session() << "CREATE TABLE IF NOT EXISTS StoredData (DHT_ID TEXT NOT NULL, type INT NOT NULL, UNIQUE(DHT_ID))",
        now;
}

void StoredDataStore::upgradeSchema(const std::string&, int version) {
    if (version == 2) {
        // SQLite cannot alter a UNIQUE constraint in place, so the table is rebuilt under another
        // name, filled, and renamed back. Only then can renameChunkTables read the chunks from
        // StoredData.
        session() << "CREATE TABLE IF NOT EXISTS StoredData_v2 (DHT_ID TEXT NOT NULL, type INT NOT NULL, "
                     "UNIQUE(DHT_ID, type))",
            now;
        session() << "INSERT INTO StoredData_v2 (DHT_ID, type) SELECT DHT_ID, type FROM StoredData", now;
        session() << "DROP TABLE StoredData", now;
        session() << "ALTER TABLE StoredData_v2 RENAME TO StoredData", now;
        renameChunkTables();
    } else if (version == 3) {
        // The old table steps aside because the new one takes its name. It is the list of chunks
        // still to be moved, so it is dropped only after the move.
        session() << "ALTER TABLE StoredData RENAME TO StoredData_v2", now;
        session() << "CREATE TABLE StoredData (DHT_ID TEXT NOT NULL, type INT NOT NULL, data BLOB, UNIQUE(DHT_ID, "
                     "type))",
            now;
        moveChunksIntoStoredData();
        session() << "DROP TABLE StoredData_v2", now;
    }
}

void StoredDataStore::renameChunkTables() {
    std::vector<std::string> ids;
    std::vector<std::int32_t> types;
    readLegacyChunks(session(), kTable, ids, types);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // From version 2 on an id can occur with several types, so the type joins the table name:
        // id X of type 0 moves from StoredDataStore_X to StoredDataStore_X_0, the name that
        // moveChunksIntoStoredData looks for.
        const std::string table = kChunkTablePrefix + ids[i];
        session() << "ALTER TABLE " + quoteIdentifier(table) + " RENAME TO " +
                         quoteIdentifier(table + "_" + std::to_string(types[i])),
            now;
    }
}

void StoredDataStore::moveChunksIntoStoredData() {
    std::vector<std::string> ids;
    std::vector<std::int32_t> types;
    readLegacyChunks(session(), "StoredData_v2", ids, types);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string table = kChunkTablePrefix + ids[i] + "_" + std::to_string(types[i]);
        ExclusiveTemporaryFile staging;
        std::vector<std::int64_t> rows;
        // The bytes are taken from the first row returned; a chunk whose table has no rows gets no
        // row in StoredData.
        session() << "SELECT rowid FROM " + quoteIdentifier(table), into(rows), now;
        if (rows.empty()) {
            continue;
        }
        // An empty or NULL chunk moves as an empty row: failing on it would
        // roll the whole preparation back at every open.
        int isNull = 0;
        session() << "SELECT " + quoteIdentifier(kDataColumn) + " IS NULL FROM " + quoteIdentifier(table) +
                         " WHERE rowid = ?",
            bind(rows.front()), into(isNull), now;
        // Stays 0 for a NULL chunk, which then skips each blob call below.
        int size = 0;
        if (!isNull && !getBlobSize(session(), table, kDataColumn, rows.front(), size)) {
            throw Poco::Exception("unable to read blob size");
        }
        if (size > 0 && !readBlobToStream(staging.stream(), session(), table, kDataColumn, rows.front(),
                                          kBlobPieceBytes)) {
            throw Poco::Exception("unable to read blob");
        }
        // The bytes are in the staging file by now, so dropping the table before the insert spares
        // the database from holding them twice.
        session() << "DROP TABLE " + quoteIdentifier(table), now;
        staging.rewind();
        // Incremental blob writes cannot change a blob's length, so zeroblob reserves the full
        // size first. The row id is then needed to open that blob.
        session() << "INSERT INTO StoredData (DHT_ID, type, data) VALUES (?, ?, zeroblob(?))", bind(ids[i]),
            bind(types[i]), bind(size), now;
        std::int64_t row = 0;
        session() << "SELECT last_insert_rowid()", into(row), now;
        if (size > 0 && !writeStreamToBlob(staging.stream(), session(), kTable, kDataColumn, row, kBlobPieceBytes)) {
            throw Poco::Exception("unable to write blob");
        }
    }
}

bool StoredDataStore::storeChunk(const DHTID& id, ChunkType type, const MachineID& machine, const UserID& user,
                                 const std::string& originID, std::int32_t size, std::istream& in) {
    // Held by pointer so that a failure to create the file is caught here while the file itself
    // outlives the try block.
    std::unique_ptr<ExclusiveTemporaryFile> staging;
    try {
        staging = std::make_unique<ExclusiveTemporaryFile>();
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
    // The stream is read to its end before the transaction starts, so a slow or broken sender does
    // not keep the database locked.
    const std::uint64_t copied = copyStream(in, staging->stream(), {}, kStagingCopyBytes);
    // The length must match exactly: 999 bytes for a reported 1000 are refused. A negative size is
    // refused too, as the cast turns -1 into 18446744073709551615.
    if (copied != static_cast<std::uint64_t>(size) || !staging->stream()) {
        logTracef("Failed to store chunk, stream-size not equal to reported size");
        return false;
    }
    staging->rewind();
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT OR REPLACE INTO StoredData (DHT_ID, type, data) VALUES (?, ?, zeroblob(?))", bind(dbId(id)),
            bind(dbChunkType(type)), bind(size), now;
        // Asked for after the insert because replacing an existing chunk deletes its row and makes
        // a new one, whose id may differ.
        std::int64_t row = 0;
        session() << "SELECT last_insert_rowid()", into(row), now;
        if (!writeStreamToBlob(staging->stream(), session(), kTable, kDataColumn, row, kBlobPieceBytes)) {
            return false;
        }
        StoredDataOwner owner;
        owner.DHT_ID = id;
        owner.chunkType = type;
        owner.vaultringUserGUID = user;
        owner.machineVRGUID = machine;
        owner.originID = originID;
        // Works on the same session, so the owner is added within this transaction: if that fails,
        // the bytes are not kept either. The error sits in `owners` and is copied so that callers
        // find it in this store.
        StoredDataOwnerStore owners(_session);
        if (!owners.addOwner(owner)) {
            copyLastError(owners);
            return false;
        }
        return true;
    });
}

std::int64_t StoredDataStore::findChunkRow(const DHTID& id, ChunkType type) {
    std::vector<std::int64_t> rows;
    session() << "SELECT rowid FROM StoredData WHERE DHT_ID = ? AND type = ?", bind(dbId(id)),
        bind(dbChunkType(type)), into(rows), now;
    // SQLite hands out positive row ids here, which leaves -1 free for "no such chunk". Database
    // errors are thrown, so callers wrap the call in runCatching.
    return rows.empty() ? -1 : rows.front();
}

bool StoredDataStore::getChunkSize(const DHTID& id, ChunkType type, std::int32_t& size) {
    size = 0;
    std::int64_t row = -1;
    if (!runCatching(*this, [&] { row = findChunkRow(id, type); })) {
        return false;
    }
    if (row < 0) {
        // Lets a caller tell a missing chunk from an empty one, which succeeds with size 0.
        setLastError(Poco::Exception("no such row"));
        return false;
    }
    int blobSize = 0;
    if (!getBlobSize(session(), kTable, kDataColumn, row, blobSize)) {
        return false;
    }
    size = blobSize;
    return true;
}

bool StoredDataStore::readChunk(const DHTID& id, ChunkType type, std::ostream& out) {
    std::int64_t row = -1;
    // A missing chunk gives false like a failed lookup, but unlike in getChunkSize no error is set
    // for it here.
    if (!runCatching(*this, [&] { row = findChunkRow(id, type); }) || row < 0) {
        return false;
    }
    return readBlobToStream(out, session(), kTable, kDataColumn, row, kBlobPieceBytes);
}

bool StoredDataStore::deleteChunk(const DHTID& id, ChunkType type) {
    return runInTransaction(*this, session(), [&] {
        // Deleting a chunk that is not there succeeds. Owner rows refer to this row, so they have
        // to be removed beforehand.
        session() << "DELETE FROM StoredData WHERE DHT_ID = ? AND type = ?", bind(dbId(id)), bind(dbChunkType(type)),
            now;
    });
}

bool StoredDataStore::getChunkIDs(ChunkType type, std::vector<DHTID>& ids) {
    return runInTransaction(*this, session(), [&] {
        appendRows(session(), "SELECT DHT_ID FROM StoredData WHERE type = ?", ids, dbChunkType(type));
    });
}

bool StoredDataStore::hasChunk(const DHTID& id, ChunkType type, bool& found) {
    found = false;
    int count = 0;
    const bool read = runCatching(*this, [&] {
        session() << "SELECT COUNT(*) FROM StoredData WHERE DHT_ID = ? AND type = ?", bind(dbId(id)),
            bind(dbChunkType(type)), into(count), now;
    });
    // `found` is false after a failed read as well, so it means absence only when the method
    // returns true.
    found = read && count != 0;
    return read;
}

} // namespace zarv::data
