/*
 * Records the owners of each chunk and ties the life of the chunk's bytes to them.
 * StoredDataStore::storeChunk calls addOwner once the bytes are written, and removeOwner and
 * removeChunk call StoredDataStore::deleteChunk on the same session, so rows and bytes change in
 * one transaction. Every change of the rows also clears the cached digests of the machines
 * concerned, which getOwnershipDigest relies on. getOwnersPage lets a caller walk through one
 * machine's rows in steps, with the position kept in the caller's cursor.
 */
#include "datastore/ring/StoredDataOwnerStore.h"

#include "datastore/StoreOperation.h"
#include "datastore/ring/SetDigest.h"
#include "datastore/ring/StoredDataStore.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kStoredDataOwnerColumns = "DHT_ID, chunkType, vaultringUserGUID, machineVRGUID, originID";

namespace {

const std::string kOwnerTable = "StoredDataOwner";
const std::string kCacheTable = "StoredDataOwnerHashCache";
const std::string kCreateCache = "CREATE TABLE IF NOT EXISTS StoredDataOwnerHashCache (machineVRGUID TEXT NOT NULL, "
                                 "ownershipCount INT NOT NULL, ownershipHash TEXT NOT NULL, UNIQUE(machineVRGUID))";

// A row enters the digest as id, type and origin run together, for example "ab", 0 and "x" as
// "ab0x", in a fixed order so that insertion order does not matter. The user is not part of it:
// rows that differ only in vaultringUserGUID give the same hash.
const DigestCache& ownershipDigests() {
    static const DigestCache cache{
        "SELECT ownershipCount, ownershipHash FROM StoredDataOwnerHashCache WHERE machineVRGUID = ?",
        "SELECT DHT_ID || chunkType || originID FROM StoredDataOwner WHERE machineVRGUID = ? ORDER BY DHT_ID, "
        "chunkType, originID",
        "INSERT OR REPLACE INTO StoredDataOwnerHashCache(machineVRGUID, ownershipCount, ownershipHash) VALUES (?, ?, ?)",
        false, "DELETE FROM StoredDataOwnerHashCache WHERE machineVRGUID = ?"};
    return cache;
}

// Clears the cached digest of every machine owning a row that `ownerRows`
// (a condition on StoredDataOwner, its values bound in order) selects.
template <class... Values>
void clearDigestsOfOwners(Poco::Data::Session& session, const std::string& ownerRows, const Values&... values) {
    // Has to run before the owner rows are deleted or replaced, because the subselect finds the
    // machines through those rows.
    Poco::Data::Statement clear(session);
    clear << "DELETE FROM StoredDataOwnerHashCache WHERE machineVRGUID IN (SELECT machineVRGUID FROM "
             "StoredDataOwner WHERE " + ownerRows + ")";
    // The fold adds one binding per value from left to right, so (id, type) becomes clear,
    // bind(id), bind(type). The values must therefore come in the order of the question marks in
    // `ownerRows`.
    static_cast<void>((clear, ..., bind(values)));
    clear.execute();
}

void clearDigestOf(Poco::Data::Session& session, const MachineID& machine) {
    clearCachedDigest(session, ownershipDigests(), machine.toString());
}

} // namespace

StoredDataOwnerStore::StoredDataOwnerStore(Poco::Data::Session* session) : BaseStore(session) {}

void StoredDataOwnerStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kOwnerTable);
    names.push_back(kCacheTable);
}

int StoredDataOwnerStore::getLatestVersion(const std::string&) { return 2; }

void StoredDataOwnerStore::createSchema(const std::string& table) {
    if (table == kOwnerTable) {
        // One row per chunk and origin: a second user with the same originID takes the place of
        // the first. The foreign key expects the chunk's row in StoredData, which is why
        // storeChunk inserts that one before the owner.
        session() << "CREATE TABLE StoredDataOwner (DHT_ID TEXT NOT NULL, chunkType INT NOT NULL, vaultringUserGUID "
                     "TEXT NOT NULL, machineVRGUID TEXT NOT NULL, originID TEXT NOT NULL, UNIQUE(DHT_ID, chunkType, "
                     "originID), FOREIGN KEY(DHT_ID, chunkType) REFERENCES StoredData(DHT_ID, type))",
            now;
        return;
    }
    session() << "CREATE TABLE StoredDataOwnerHashCache (machineVRGUID TEXT NOT NULL, ownershipCount INT NOT NULL, "
                 "ownershipHash TEXT NOT NULL, UNIQUE(machineVRGUID))",
        now;
}

void StoredDataOwnerStore::upgradeSchema(const std::string& table, int version) {
    // Version 2 changes only the cache table. IF NOT EXISTS lets the step pass when createSchema
    // has already made it.
    if (table == kCacheTable && version == 2) {
        session() << kCreateCache, now;
    }
}

bool StoredDataOwnerStore::addOwner(const StoredDataOwner& owner) {
    return runInTransaction(*this, session(), [&] {
        const auto id = dbId(owner.DHT_ID);
        const auto type = dbChunkType(owner.chunkType);
        // A data chunk keeps one owner per origin: with owners from origins a and b, adding b
        // again replaces that row and adding c makes three. In both branches the digests are
        // cleared first, while the old rows still tell which machines they belong to.
        if (owner.chunkType != ChunkTypeData) {
            clearDigestsOfOwners(session(), "DHT_ID = ? AND chunkType = ?", id, type);
            session() << "DELETE FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType =?", bind(id), bind(type), now;
        } else {
            // The row that the insert replaces may be another machine's.
            clearDigestsOfOwners(session(), "DHT_ID = ? AND chunkType = ? AND originID = ?", id, type,
                                 dbText(owner.originID));
        }
        session() << "INSERT OR REPLACE INTO StoredDataOwner(" + kStoredDataOwnerColumns + ") VALUES (?,?,?,?,?)",
            bind(owner), now;
        // The new owner's machine may have had no row for this chunk, in which case the lookups
        // above did not reach it.
        clearDigestOf(session(), owner.machineVRGUID);
    });
}

bool StoredDataOwnerStore::getOwner(const DHTID& id, ChunkType type, const UserID& user, const std::string& originID,
                                    StoredDataOwner& owner) {
    return runCatching(*this, [&] {
        selectRow(session(),
                  "SELECT " + kStoredDataOwnerColumns +
                      " FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType = ? AND vaultringUserGUID = ? AND "
                      "originID = ?",
                  owner, dbId(id), dbChunkType(type), dbId(user), dbText(originID));
    });
}

bool StoredDataOwnerStore::getOwners(const DHTID& id, ChunkType type, std::vector<StoredDataOwner>& owners) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT " + kStoredDataOwnerColumns + " FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType = ?",
                   owners, dbId(id), dbChunkType(type));
    });
}

bool StoredDataOwnerStore::getAllOwners(std::vector<StoredDataOwner>& owners) {
    return runCatching(*this,
                       [&] { appendRows(session(), "SELECT " + kStoredDataOwnerColumns + " FROM StoredDataOwner", owners); });
}

bool StoredDataOwnerStore::removeOwner(const StoredDataOwner& owner, bool& chunkRemoved) {
    chunkRemoved = false;
    // Kept apart from `chunkRemoved` because the transaction can still fail after the bytes are
    // deleted; the caller is told of a removal only once the whole has succeeded.
    bool removed = false;
    const bool done = runInTransaction(*this, session(), [&] {
        const auto id = dbId(owner.DHT_ID);
        const auto type = dbChunkType(owner.chunkType);
        const auto user = dbId(owner.vaultringUserGUID);
        const auto origin = dbText(owner.originID);
        clearDigestsOfOwners(session(), "DHT_ID = ? AND chunkType = ? AND vaultringUserGUID = ? AND originID = ?", id,
                             type, user, origin);
        session() << "DELETE FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType = ? AND vaultringUserGUID = ? AND "
                     "originID = ?",
            bind(id), bind(type), bind(user), bind(origin), now;
        clearDigestOf(session(), owner.machineVRGUID);
        int left = 0;
        // Counts after the delete: of two owners one is left and the bytes stay, of one none is
        // left and they go. The count does not depend on whether the delete matched a row, so a
        // chunk that had no owner at all is removed here as well.
        session() << "SELECT COUNT(*) FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType = ?", bind(id), bind(type),
            into(left), now;
        if (left == 0) {
            // A failure stays in the chunk store's own last error.
            if (!StoredDataStore(_session).deleteChunk(owner.DHT_ID, owner.chunkType)) {
                return false;
            }
            removed = true;
        }
        return true;
    });
    chunkRemoved = done && removed;
    return done;
}

bool StoredDataOwnerStore::removeChunk(const DHTID& id, ChunkType type) {
    return runInTransaction(*this, session(), [&] {
        const auto dhtID = dbId(id);
        const auto chunkType = dbChunkType(type);
        clearDigestsOfOwners(session(), "DHT_ID = ? AND chunkType = ?", dhtID, chunkType);
        // Owners go before the chunk because their foreign key refers to its row in StoredData.
        // The result of deleteChunk decides the transaction, so the owners remain when the bytes
        // cannot be deleted.
        session() << "DELETE FROM StoredDataOwner WHERE DHT_ID = ? AND chunkType = ?", bind(dhtID), bind(chunkType),
            now;
        return StoredDataStore(_session).deleteChunk(id, type);
    });
}

bool StoredDataOwnerStore::getOwnershipDigest(const MachineID& machine, std::int32_t& count, std::string& hash) {
    return requestDigest(*this, session(), ownershipDigests(), machine.toString(), count, hash);
}

bool StoredDataOwnerStore::getOwnersPage(const MachineID& machine, std::int32_t pageSize, std::string& cursor,
                                         std::vector<StoredDataOwner>& owners) {
    // Filled in step with `page`, one row id per owner; the ids serve only to move the cursor.
    // With pageSize 2 and row ids 3, 7 and 9, the calls leave the cursor at "7", then "9", then ""
    // after an empty page. A page shorter than pageSize is thus not yet the end. An owner replaced
    // between two calls can get a higher row id and turn up again.
    std::vector<std::int64_t> rowIDs;
    const bool read = runCatching(*this, [&] {
        std::vector<StoredDataOwner> page;
        const std::string select = "SELECT rowid, " + kStoredDataOwnerColumns + " FROM StoredDataOwner WHERE machineVRGUID = ?";
        if (cursor.empty()) {
            session() << select + " ORDER BY rowid LIMIT ?", bind(dbId(machine)), bind(pageSize), into(rowIDs),
                into(page), now;
        } else {
            // The text cursor is compared with the row id numerically by SQLite.
            session() << select + " AND rowid > ? ORDER BY rowid LIMIT ?", bind(dbId(machine)), bind(cursor),
                bind(pageSize), into(rowIDs), into(page), now;
        }
        // Appended only after the select has succeeded, so a failed read adds nothing to `owners`.
        owners.insert(owners.end(), page.begin(), page.end());
    });
    if (!read) {
        // The cursor is left as it was, and the same page can be asked for again.
        return false;
    }
    cursor = rowIDs.empty() ? std::string() : std::to_string(rowIDs.back());
    return true;
}

} // namespace zarv::data
