/*
 * Keeps track of which storage node holds which chunk, together with a cached digest of each
 * node's rows. A method that changes rows drops the digests of the nodes concerned in the same
 * transaction, so a later getLocationDigest does not meet a digest older than the rows. Nothing
 * survives a restart: initialize() empties both tables, and the locations have to be reported
 * again through addLocations or replaceLocations. Nodes are tied to machines only by the
 * StorageNode table of the same database, which removeMachine reads.
 */
#include "datastore/ring/StoredDataLocationStore.h"

#include "datastore/StoreOperation.h"
#include "datastore/ring/SetDigest.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kStoredDataLocationColumns = "DHT_ID, storageNodeGUID, type";

namespace {

const std::string kLocationTable = "StorageDataLocation";
const std::string kCacheTable = "StorageDataLocationHashCache";

// The ORDER BY makes the digest depend on the set of rows and not on the order they were inserted
// in; a row with id "ab" and type 1 enters it as "ab1". COUNT(*) makes the first select return one
// row even for a node without a cached digest, with 0 in its first column. The insert is a plain
// one on a unique column, so it fails while a digest of the node is still stored.
const DigestCache& locationDigests() {
    static const DigestCache cache{
        "SELECT COUNT(*), count, hash FROM StorageDataLocationHashCache WHERE storageNodeGUID = ?",
        "SELECT DHT_ID || type FROM StorageDataLocation WHERE storageNodeGUID = ? ORDER BY DHT_ID, type",
        "INSERT INTO StorageDataLocationHashCache(storageNodeGUID, count, hash) VALUES (?,?,?)", true,
        "DELETE FROM StorageDataLocationHashCache WHERE storageNodeGUID = ?"};
    return cache;
}

void clearNodeDigest(Poco::Data::Session& session, const std::string& storageNodeGUID) {
    clearCachedDigest(session, locationDigests(), storageNodeGUID);
}

} // namespace

StoredDataLocationStore::StoredDataLocationStore(Poco::Data::Session* session) : BaseStore(session) {}

void StoredDataLocationStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kLocationTable);
    names.push_back(kCacheTable);
}

int StoredDataLocationStore::getLatestVersion(const std::string& table) {
    if (table == kLocationTable) {
        return 3;
    }
    if (table == kCacheTable) {
        return 1;
    }
    throw Poco::Exception("unknown table");
}

void StoredDataLocationStore::createSchema(const std::string& table) {
    if (table == kCacheTable) {
        session() << "CREATE TABLE StorageDataLocationHashCache (storageNodeGUID TEXT NOT NULL, count INT NOT NULL, "
                     "hash TEXT NOT NULL, UNIQUE(storageNodeGUID))",
            now;
    }
}

// The table name can be ignored because only StorageDataLocation has versions above 1. Both steps
// drop the rows instead of converting them, which loses nothing that initialize() would keep.
// Version 2 allows one row per chunk id and machine; version 3 allows one per id, node and type,
// so a node can hold the same id with types 0 and 1 as two rows.
void StoredDataLocationStore::upgradeSchema(const std::string&, int version) {
    if (version == 2) {
        session() << "DROP TABLE IF EXISTS StorageDataLocation", now;
        session() << "CREATE TABLE IF NOT EXISTS StorageDataLocation (DHT_ID TEXT NOT NULL, machineID TEXT NOT NULL, "
                     "type INT NOT NULL, timestamp INT NOT NULL DEFAULT (strftime('%s','now')), UNIQUE(DHT_ID, "
                     "machineID), FOREIGN KEY(machineID) REFERENCES MachineID(machineVRGUID))",
            now;
    } else if (version == 3) {
        session() << "DROP TABLE IF EXISTS StorageDataLocation", now;
        session() << "CREATE TABLE IF NOT EXISTS StorageDataLocation (DHT_ID TEXT NOT NULL, storageNodeGUID TEXT NOT "
                     "NULL, type INT NOT NULL, timestamp INT NOT NULL DEFAULT (strftime('%s','now')), UNIQUE(DHT_ID, "
                     "storageNodeGUID, type), FOREIGN KEY(storageNodeGUID) REFERENCES StorageNode(storageNodeGUID))",
            now;
    }
}

bool StoredDataLocationStore::initialize() {
    // The base call has to come first, since the deletes below need both tables to exist.
    if (!BaseStore::initialize()) {
        return false;
    }
    return runCatching(*this, [&] {
        session() << "DELETE FROM StorageDataLocation", now;
        session() << "DELETE FROM StorageDataLocationHashCache", now;
    });
}

bool StoredDataLocationStore::addLocations(const std::string& storageNodeGUID,
                                           const std::vector<StoredDataLocation>& locations) {
    return runInTransaction(*this, session(), [&] {
        // Binding the vector runs the insert once per record. A location that is already known is
        // replaced, which also renews its timestamp, as that column is left to its default. The
        // digest is cleared for storageNodeGUID alone, which is why the records must all belong to
        // that node.
        session() << "INSERT OR REPLACE INTO StorageDataLocation(" + kStoredDataLocationColumns + ") VALUES (?, ?, ?)",
            bind(locations), now;
        clearNodeDigest(session(), storageNodeGUID);
    });
}

bool StoredDataLocationStore::replaceLocations(const std::string& storageNodeGUID,
                                               const std::vector<StoredDataLocation>& locations) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM StorageDataLocation WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
        // Runs within the transaction opened here, and its result is handed on, so a failed insert
        // also undoes the delete above. It clears the node's digest too.
        return addLocations(storageNodeGUID, locations);
    });
}

bool StoredDataLocationStore::removeLocation(const DHTID& id, ChunkType type, const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM StorageDataLocation WHERE DHT_ID = ? AND type = ? AND storageNodeGUID = ?",
            bind(dbId(id)), bind(dbChunkType(type)), bind(dbText(storageNodeGUID)), now;
        clearNodeDigest(session(), storageNodeGUID);
    });
}

bool StoredDataLocationStore::removeMachine(const MachineID& machine) {
    return runInTransaction(*this, session(), [&] {
        const auto machineID = dbId(machine);
        // The machine's nodes are looked up in StorageNode, so this has to run while they are
        // still listed there; afterwards neither delete would match a row.
        session() << "DELETE FROM StorageDataLocation WHERE storageNodeGUID IN (SELECT storageNodeGUID FROM "
                     "StorageNode WHERE machineVRGUID = ?)",
            bind(machineID), now;
        session() << "DELETE FROM StorageDataLocationHashCache WHERE storageNodeGUID IN (SELECT storageNodeGUID FROM "
                     "StorageNode WHERE machineVRGUID = ?)",
            bind(machineID), now;
    });
}

bool StoredDataLocationStore::getLocations(const DHTID& id, ChunkType type,
                                           std::vector<StoredDataLocation>& locations) {
    return runCatching(*this, [&] {
        appendRows(session(),
                   "SELECT " + kStoredDataLocationColumns + " FROM StorageDataLocation WHERE DHT_ID = ? and type = ?",
                   locations, dbId(id), dbChunkType(type));
    });
}

bool StoredDataLocationStore::getAllLocations(std::vector<StoredDataLocation>& locations) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT " + kStoredDataLocationColumns + " FROM StorageDataLocation ORDER BY DHT_ID",
                   locations);
    });
}

bool StoredDataLocationStore::getLocationDigest(const std::string& storageNodeGUID, std::int32_t& count,
                                                std::string& hash) {
    return requestDigest(*this, session(), locationDigests(), storageNodeGUID, count, hash);
}

bool StoredDataLocationStore::trimToRange(const DHTID& first, const DHTID& last) {
    if (first == last) {
        return true;
    }
    // The condition selects what is to be dropped. From 20 to 80, ids below 20 or above 80 go;
    // from 80 to 20 the range wraps, and only ids strictly between 20 and 80 go. Both forms take
    // first and then last, so the bindings below fit either.
    const std::string outside = last < first ? "DHT_ID < ? AND DHT_ID > ?" : "DHT_ID < ? OR DHT_ID > ?";
    return runInTransaction(*this, session(), [&] {
        // The nodes must be collected before the delete, because afterwards the rows that name
        // them are gone.
        std::vector<std::string> nodes;
        session() << "SELECT DISTINCT(storageNodeGUID) FROM StorageDataLocation WHERE " + outside, bind(dbId(first)),
            bind(dbId(last)), into(nodes), now;
        session() << "DELETE FROM StorageDataLocation WHERE " + outside, bind(dbId(first)), bind(dbId(last)), now;
        for (const std::string& node : nodes) {
            clearNodeDigest(session(), node);
        }
    });
}

} // namespace zarv::data
