/*
 * Keeps the table of which storage node holds which chunk copy, beside a cache table with one
 * digest per node. Each change to a node's rows clears that node's cached digest in the same
 * transaction, and getLocationDigest computes and stores it again when next asked. A whole list is
 * replaced through a temporary table: createTemporaryTable, then addTemporaryLocations, then
 * getTemporaryDigest for the caller to compare, then commitTemporaryLocations. Those calls need
 * one session, because SQLite shows a temporary table only to the connection that created it.
 */
#include "datastore/ring/ProducedDataLocationStore.h"

#include "datastore/StoreOperation.h"
#include "datastore/ring/SetDigest.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Has the same four columns and UNIQUE rule as ProducedDataLocation but no foreign key, so rows
// naming an unknown node are accepted here and meet that constraint only when they are copied
// over.
const std::string ProducedDataLocationStore::kCreateTemporaryTable =
    "CREATE TEMPORARY TABLE tmp_ProducedDataLocation (DHT_ID TEXT NOT NULL, type INT NOT NULL, originID TEXT NOT "
    "NULL, storageNodeGUID TEXT NOT NULL, UNIQUE(DHT_ID, type, originID, storageNodeGUID)) ";

namespace {

const std::string kLocationTable = "ProducedDataLocation";
const std::string kCacheTable = "ProducedDataLocationHashCache";
// The order matches the TypeHandler in the header, which binds and extracts by position. Changing
// one without the other would put values into the wrong columns.
const std::string kColumns = "DHT_ID, type, originID, storageNodeGUID";
// Begins with a blank because it is appended directly to "CREATE TABLE" or "CREATE TABLE IF NOT
// EXISTS".
const std::string kCacheDefinition = " ProducedDataLocationHashCache (storageNodeGUID TEXT NOT NULL, count INT NOT "
                                     "NULL, hash TEXT NOT NULL, UNIQUE(storageNodeGUID))";

// The source query turns each row into one text, so DHT_ID "ab", type 2 and originID "x" give
// "ab2x". The node is left out because the WHERE clause fixes it, and ORDER BY makes the hash
// depend on the set of rows, not on the order of insertion. With the flag false, requestDigest
// looks in the cache before it opens a transaction.
const DigestCache& locationDigests() {
    static const DigestCache cache{
        "SELECT count, hash FROM ProducedDataLocationHashCache WHERE storageNodeGUID = ?",
        "SELECT DHT_ID || type || originID FROM ProducedDataLocation WHERE storageNodeGUID = ? ORDER BY DHT_ID, type, "
        "originID",
        "INSERT OR REPLACE INTO ProducedDataLocationHashCache(storageNodeGUID, count, hash) VALUES (?, ?, ?)", false,
        "DELETE FROM ProducedDataLocationHashCache WHERE storageNodeGUID = ?"};
    return cache;
}

void clearNodeDigest(Poco::Data::Session& session, const std::string& storageNodeGUID) {
    clearCachedDigest(session, locationDigests(), storageNodeGUID);
}

} // namespace

ProducedDataLocationStore::ProducedDataLocationStore(Poco::Data::Session* session) : BaseStore(session) {}

void ProducedDataLocationStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kLocationTable);
    names.push_back(kCacheTable);
}

// Both tables share this number although their upgrade steps differ: the location table has one at
// 2, the cache table one at 3.
int ProducedDataLocationStore::getLatestVersion(const std::string&) { return 3; }

void ProducedDataLocationStore::createSchema(const std::string& table) {
    if (table == kLocationTable) {
        session() << "CREATE TABLE IF NOT EXISTS ProducedDataLocation (DHT_ID TEXT NOT NULL, type INT NOT NULL, "
                     "originID TEXT NOT NULL, storageNodeGUID TEXT NOT NULL, UNIQUE(DHT_ID, type, originID, "
                     "storageNodeGUID), FOREIGN KEY(storageNodeGUID) REFERENCES StorageNode(storageNodeGUID))",
            now;
        return;
    }
    // Reached for any name other than the location table, which by getTableNames leaves the cache
    // table.
    session() << "CREATE TABLE" + kCacheDefinition, now;
}

void ProducedDataLocationStore::upgradeSchema(const std::string& table, int version) {
    if (table == kLocationTable && version == 2) {
        // Every orphaned node's rows (an "= (subquery)" would match only the first).
        session() << "DELETE FROM ProducedDataLocation WHERE storageNodeGUID NOT IN (SELECT storageNodeGUID FROM "
                     "StorageNode)",
            now;
    } else if (table == kCacheTable && version == 3) {
        // IF NOT EXISTS lets this step succeed when the table is already there.
        session() << "CREATE TABLE IF NOT EXISTS" + kCacheDefinition, now;
    }
}

bool ProducedDataLocationStore::addLocation(const ProducedDataLocation& location) {
    // The insert and the clearing share a transaction, so a new row cannot be committed while the
    // old digest stays in the cache. A UNIQUE or foreign key violation throws at the insert,
    // before the digest is touched.
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT INTO ProducedDataLocation (" + kColumns + ") VALUES (?, ?, ?, ?)", bind(location), now;
        clearNodeDigest(session(), location.storageNodeGUID);
    });
}

bool ProducedDataLocationStore::removeLocation(const ProducedDataLocation& location) {
    return runInTransaction(*this, session(), [&] {
        // One bind(location) fills all four placeholders in TypeHandler order, so the conditions
        // must name the columns in that same order.
        session() << "DELETE FROM ProducedDataLocation WHERE DHT_ID = ? AND type = ? AND originID = ? AND "
                     "storageNodeGUID = ?",
            bind(location), now;
        clearNodeDigest(session(), location.storageNodeGUID);
    });
}

bool ProducedDataLocationStore::removeStorageNode(const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM ProducedDataLocation WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
        clearNodeDigest(session(), storageNodeGUID);
    });
}

bool ProducedDataLocationStore::getLocations(const DHTID& id, ChunkType type, const std::string& originID,
                                             std::vector<ProducedDataLocation>& locations) {
    return runCatching(*this, [&] {
        // Selecting kColumns gives extract the four columns in the order it reads them, and
        // extract then sets isValid on each row. One row comes back per node that holds the chunk.
        appendRows(session(),
                   "SELECT " + kColumns + " FROM ProducedDataLocation WHERE DHT_ID = ? AND type = ? AND originID = ?",
                   locations, dbId(id), dbChunkType(type), dbText(originID));
    });
}

bool ProducedDataLocationStore::countLocations(const DHTID& id, ChunkType type, const std::string& originID,
                                               std::int32_t& count) {
    return runCatching(*this, [&] {
        session() << "SELECT COUNT(*) FROM ProducedDataLocation WHERE DHT_ID = ? AND type = ? AND originID = ?",
            bind(dbId(id)), bind(dbChunkType(type)), bind(dbText(originID)), into(count), now;
    });
}

bool ProducedDataLocationStore::getLocationDigest(const std::string& storageNodeGUID, std::int32_t& count,
                                                  std::string& hash) {
    // On a cache miss this also writes, since requestDigest stores what it computes.
    return requestDigest(*this, session(), locationDigests(), storageNodeGUID, count, hash);
}

bool ProducedDataLocationStore::createTemporaryTable() {
    return runInTransaction(*this, session(), [&] {
        // Dropping first gives each batch an empty table, even when an earlier one on this
        // connection was committed or abandoned. The commit does not empty the table itself.
        session() << "DROP TABLE IF EXISTS tmp_ProducedDataLocation", now;
        session() << kCreateTemporaryTable, now;
    });
}

bool ProducedDataLocationStore::addTemporaryLocations(const std::vector<ProducedDataLocation>& locations) {
    return runInTransaction(*this, session(), [&] {
        for (const ProducedDataLocation& location : locations) {
            session() << "INSERT INTO tmp_ProducedDataLocation (" + kColumns + ") VALUES (?, ?, ?, ?)", bind(location),
                now;
        }
    });
}

bool ProducedDataLocationStore::getTemporaryDigest(std::int32_t& count, std::string& hash) {
    return runCatching(*this, [&] {
        // Uses the same row text and sort order as the source query in locationDigests, so equal
        // sets of rows give equal hashes here and in getLocationDigest. There is no node filter:
        // rows of several nodes would all be counted, and commitTemporaryLocations is what refuses
        // such a mix. An empty table gives count 0 and the SHA-1 of no input.
        const SetDigest digest = computeSetDigest(
            session(), "SELECT DHT_ID || type || originID FROM tmp_ProducedDataLocation ORDER BY DHT_ID, type, originID",
            {});
        count = digest.count;
        hash = digest.hash;
    });
}

bool ProducedDataLocationStore::commitTemporaryLocations(const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        std::vector<std::string> nodes;
        // DISTINCT reduces the batch to the nodes it names, so one entry equal to the argument is
        // the only result that goes on to the replacement. For node A, a batch naming A and B is
        // refused as multiple, and one naming only B as wrong. Both checks come before the DELETE,
        // so a refused batch has changed nothing.
        session() << "SELECT DISTINCT(storageNodeGUID) FROM tmp_ProducedDataLocation", into(nodes), now;
        if (nodes.empty()) {
            return true;
        }
        if (nodes.size() > 1 || nodes.front() != storageNodeGUID) {
            setLastError(Poco::Exception(nodes.size() > 1 ? "invalid data, multiple storage nodes"
                                                          : "invalid data, wrong storage node"));
            return false;
        }
        // The old rows must go first, because a row present in both lists would break the UNIQUE
        // rule on insert. With old rows {1, 2} and a batch {2, 3}, the node ends up with {2, 3}.
        session() << "DELETE FROM ProducedDataLocation WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
        session() << "INSERT INTO ProducedDataLocation(DHT_ID, type, originID, storageNodeGUID) SELECT DHT_ID, type, "
                     "originID, storageNodeGUID FROM tmp_ProducedDataLocation",
            now;
        clearNodeDigest(session(), storageNodeGUID);
        return true;
    });
}

} // namespace zarv::data
