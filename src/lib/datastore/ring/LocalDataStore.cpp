/*
 * Keeps which storage node holds which chunk, by DHT id and type, and caches a count and hash per
 * node for the id range that starts at a machine. getRangeDigests answers from that cache when it
 * can; otherwise buildRangeDigests copies the range into a temporary table, digests it for each
 * local node and stores the results. Changes to the chunk rows delete cached digests in the same
 * transaction. A temporary table belongs to one connection, so buildRangeDigests and the
 * getRangePage calls after it need the same session.
 */
#include "datastore/ring/LocalDataStore.h"

#include "datastore/StoreOperation.h"
#include "datastore/ring/MachineStore.h"
#include "datastore/ring/SetDigest.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kDataTable = "LocalData";
const std::string kCacheTable = "LocalDataHashCache";
const std::string kColumns = "dhtID, type, storageNodeGUID";
const std::string kFillRange = "INSERT INTO tmp_LocalData(dhtID, type, storageNodeGUID) SELECT dhtID, type, "
                               "storageNodeGUID FROM LocalData";

void clearMachineDigests(Poco::Data::Session& session, const MachineID& machine) {
    session << "DELETE FROM LocalDataHashCache WHERE machineVRGUID = ?", bind(dbId(machine)), now;
}

void clearNodeDigests(Poco::Data::Session& session, const std::string& storageNodeGUID) {
    session << "DELETE FROM LocalDataHashCache WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
}

// Copies the ring range from a up to, but not including, b. Equal ends mean the whole ring. When b
// is smaller the range wraps past the highest id: with a = C0 and b = 40, ids from C0 upwards and
// ids below 40 are taken, so F0 and 10 are in and 80 is out.
void fillRange(Poco::Data::Session& session, const DHTID& a, const DHTID& b) {
    if (a == b) {
        session << kFillRange, now;
    } else if (b < a) {
        session << kFillRange + " WHERE dhtID >= ? UNION SELECT dhtID, type, storageNodeGUID FROM LocalData WHERE "
                                "dhtID < ?",
            bind(dbId(a)), bind(dbId(b)), now;
    } else {
        // Rows are inserted in type order, so their rowids, and with them the pages of
        // getRangePage, follow the type.
        session << kFillRange + " WHERE dhtID >= ? AND dhtID < ? ORDER BY type", bind(dbId(a)), bind(dbId(b)), now;
    }
}

} // namespace

LocalDataStore::LocalDataStore(Poco::Data::Session* session) : BaseStore(session) {}

void LocalDataStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kDataTable);
    names.push_back(kCacheTable);
}

int LocalDataStore::getLatestVersion(const std::string&) { return 1; }

void LocalDataStore::createSchema(const std::string& table) {
    if (table == kDataTable) {
        session() << "CREATE TABLE IF NOT EXISTS LocalData (dhtID TEXT NOT NULL, type INT NOT NULL, storageNodeGUID "
                     "TEXT NOT NULL, UNIQUE(dhtID, type, storageNodeGUID), FOREIGN KEY(storageNodeGUID) REFERENCES "
                     "StorageNode(storageNodeGUID))",
            now;
        return;
    }
    session() << "CREATE TABLE LocalDataHashCache (machineVRGUID TEXT NOT NULL, storageNodeGUID TEXT NOT NULL, count "
                 "INT NOT NULL, hash TEXT NOT NULL, UNIQUE(machineVRGUID, storageNodeGUID))",
        now;
}

// Both tables are still at version 1, so there is no step to run.
void LocalDataStore::upgradeSchema(const std::string&, int) {}

bool LocalDataStore::addLocalData(const LocalData& data) {
    return runInTransaction(*this, session(), [&] {
        // The three columns together are the unique key, so adding a known row again replaces it
        // instead of failing.
        session() << "INSERT OR REPLACE INTO LocalData(" + kColumns + ") VALUES (?, ?, ?)", bind(data), now;
        // Drops the digests of all machines and nodes, while the removals below drop only those of
        // the node they touch.
        session() << "DELETE FROM LocalDataHashCache", now;
    });
}

bool LocalDataStore::removeLocalData(const DHTID& id, ChunkType type, const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM LocalData WHERE dhtID = ? AND type = ? AND storageNodeGUID = ?", bind(dbId(id)),
            bind(dbChunkType(type)), bind(dbText(storageNodeGUID)), now;
        clearNodeDigests(session(), storageNodeGUID);
    });
}

bool LocalDataStore::removeStorageNode(const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM LocalData WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
        clearNodeDigests(session(), storageNodeGUID);
    });
}

bool LocalDataStore::getAllLocalData(std::vector<LocalData>& rows) {
    return runCatching(*this,
                       [&] { appendRows(session(), "SELECT " + kColumns + " FROM LocalData ORDER BY type", rows); });
}

bool LocalDataStore::getLocalData(const DHTID& id, ChunkType type, std::vector<LocalData>& rows) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT " + kColumns + " FROM LocalData WHERE dhtID = ? AND type = ?", rows, dbId(id),
                   dbChunkType(type));
    });
}

bool LocalDataStore::getLocalDataForNode(const std::string& storageNodeGUID, std::vector<LocalData>& rows) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT " + kColumns + " FROM LocalData WHERE storageNodeGUID = ?", rows,
                   dbText(storageNodeGUID));
    });
}

bool LocalDataStore::buildRangeDigests(const Machine& first, const Machine& second) {
    return runInTransaction(*this, session(), [&] {
        // A table left by an earlier build on this connection would otherwise survive the CREATE
        // with its old rows in it.
        session() << "DROP TABLE IF EXISTS tmp_LocalData", now;
        session() << "CREATE TEMPORARY TABLE IF NOT EXISTS tmp_LocalData (dhtID TEXT NOT NULL, type INT NOT NULL, "
                     "storageNodeGUID TEXT NOT NULL, UNIQUE(dhtID, type, storageNodeGUID))",
            now;
        fillRange(session(), first.machineDHT_ID, second.machineDHT_ID);

        MachineStore machines(_session);
        MachineID predecessor;
        if (!machines.getPredecessor(first.machineVRGUID, predecessor)) {
            copyLastError(machines);
            return false;
        }
        // No predecessor ends the build with false, but without an error to copy.
        if (predecessor.isNull()) {
            return false;
        }
        // The plain INSERT below would break the UNIQUE pair of machine and node if old rows
        // stayed.
        clearMachineDigests(session(), first.machineVRGUID);
        // The predecessor's range ends where this one starts, so its cached digests may have been
        // computed for a different end.
        clearMachineDigests(session(), predecessor);

        std::vector<std::string> localNodes;
        session() << "SELECT storageNodeGUID FROM StorageNode WHERE machineVRGUID = ?", bind(dbId(getMachineID())),
            into(localNodes), now;
        // A node without rows in the range gets a digest row too, so the next getRangeDigests
        // finds the cache filled. With no local nodes nothing is stored, and each request builds
        // again.
        for (const std::string& node : localNodes) {
            // The fixed order feeds equal sets to the digest in the same sequence, whatever order
            // their rows were stored in.
            const SetDigest digest = computeSetDigest(
                session(), "SELECT dhtID || type FROM tmp_LocalData WHERE storageNodeGUID = ? ORDER BY dhtID, type",
                {node});
            session() << "INSERT INTO LocalDataHashCache(machineVRGUID, storageNodeGUID, count, hash) VALUES (?,?,?,?)",
                bind(dbId(first.machineVRGUID)), bind(dbText(node)), bind(digest.count), bind(digest.hash), now;
        }
        return true;
    });
}

// Catches nothing itself; getRangeDigests calls it inside its own transaction.
void LocalDataStore::appendCachedDigests(const Machine& first, std::vector<LocalDataHash>& digests) {
    appendRows(session(), "SELECT storageNodeGUID, count, hash FROM LocalDataHashCache WHERE machineVRGUID = ?",
               digests, dbId(first.machineVRGUID));
}

bool LocalDataStore::getRangeDigests(const Machine& first, const Machine& second, std::vector<LocalDataHash>& digests) {
    return runInTransaction(*this, session(), [&] {
        // The caller's list may hold entries already, so a cache hit shows as growth: 3 entries
        // before and 5 after mean two cached nodes. The cache is keyed by the first machine alone,
        // so second matters only for a build.
        const std::size_t before = digests.size();
        appendCachedDigests(first, digests);
        if (digests.size() != before) {
            return true;
        }
        if (!buildRangeDigests(first, second)) {
            return false;
        }
        appendCachedDigests(first, digests);
        // This method leaves no temporary table behind, so paging with getRangePage has to follow
        // a direct call of buildRangeDigests.
        session() << "DROP TABLE IF EXISTS tmp_LocalData", now;
        return true;
    });
}

// Pages through the temporary table by rowid, starting with cursor 0. With rowids 1 to 3 and a
// page size of 2, the first call gives rows 1 and 2 and sets the cursor to 2, the second gives row
// 3 and sets it to 3. The third adds nothing, leaves the cursor at 3 and still returns true, which
// is how a caller sees the end.
bool LocalDataStore::getRangePage(std::int32_t pageSize, std::uint64_t& cursor, std::vector<LocalData>& rows) {
    std::vector<std::int64_t> rowIDs;
    const bool read = runCatching(*this, [&] {
        std::vector<LocalData> page;
        session() << "SELECT rowid, " + kColumns + " FROM tmp_LocalData WHERE rowID > ? ORDER BY rowid LIMIT ?",
            bind(dbUInt64(cursor)), bind(pageSize), into(rowIDs), into(page), now;
        // Appending from a local page leaves the caller's rows as they were when the select
        // throws.
        rows.insert(rows.end(), page.begin(), page.end());
    });
    if (read && !rowIDs.empty()) {
        cursor = static_cast<std::uint64_t>(rowIDs.back());
    }
    return read;
}

} // namespace zarv::data
