/*
 * Records how many replicas each chunk needs and has, along with the storage nodes chosen for it,
 * and turns these records into batches of replication work. Records are added and their counts
 * updated; a collect call then copies those that some node could still take into the temporary
 * table ReplicationTargets, which takeReplicationTargets drains. A collect call must come before
 * the first take on the same session, because the temporary table belongs to that connection.
 * StorageDestinations refers to a record by its rowID, so methods that add or remove records
 * handle both tables in one transaction.
 */
#include "datastore/ring/replication/ReplicateInfoStore.h"

#include "datastore/StoreOperation.h"
#include "sqliteutils/StatementCache.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/Tuple.h>

#include <algorithm>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// The order must match the one in which a ReplicateInfo is bound and read, since values are
// matched to columns by position.
const std::string kReplicateInfoColumns = "dhtID, chunkType, originID, userID, replicationCountRequired, "
                                          "replicationCountCurrent, lastReplicationCountUpdate";

namespace {

const std::string kInfoTable = "ReplicateInfo";
const std::string kDestinationsTable = "StorageDestinations";
// The placeholders stand in the order in which bindKey fills them; change both together.
const std::string kKeyMatch = " WHERE dhtID = ? AND chunkType = ? AND originID = ? AND userID = ?";
// Built during static initialization from kReplicateInfoColumns, so it must stay below that
// definition in this file.
const std::string kCopyColumns = "rowID, " + kReplicateInfoColumns;

// The eligible storage nodes of the record in hand (its userID, dhtID,
// chunkType and originID); `nodeFilter` narrows the nodes considered.
std::string eligibleNodeSubquery(const std::string& nodeFilter) {
    // EXCEPT takes away nodes that already hold the chunk. With no node left the scalar subquery
    // is NULL, and NULL != 0 is not true, so the record is skipped. With nodes n1 and n2 eligible
    // and n1 already holding the chunk, the value is 'n2', which is unequal to 0, and the record
    // is kept. A private node counts only for its own user. `nodeFilter` must be empty or end in
    // "AND ", because the next condition follows directly.
    return "(SELECT storageNodeGUID FROM StorageNode WHERE " + nodeFilter +
           "type = 0 AND status = 0 AND hasSpaceAvailable = 1 AND (isPrivate = 0 OR user = userID) EXCEPT SELECT "
           "storageNodeGUID FROM ProducedDataLocation WHERE DHT_ID = dhtID AND type = chunkType AND "
           "ProducedDataLocation.originID = ReplicateInfo.originID) != 0";
}

// Binding is positional, so values for placeholders that precede the key in the SQL must be bound
// before this call.
void bindKey(Poco::Data::Statement& statement, const DHTID& id, ChunkType type, const std::string& originID,
             const UserID& user) {
    statement, bind(dbId(id)), bind(dbChunkType(type)), bind(dbText(originID)), bind(dbId(user));
}

// A GUID listed twice, or one already stored for this row, violates UNIQUE(id, storageNodeGUID)
// and throws, which fails the caller's transaction.
void insertDestinations(Poco::Data::Session& session, Poco::Int64 rowID, const std::vector<std::string>& guids) {
    for (const std::string& guid : guids) {
        session << "INSERT INTO StorageDestinations(id, storageNodeGUID) VALUES (?, ?)", bind(rowID),
            bind(dbText(guid)), now;
    }
}

std::vector<std::string> destinationsOf(Poco::Data::Session& session, Poco::Int64 rowID) {
    std::vector<std::string> guids;
    session << "SELECT storageNodeGUID FROM StorageDestinations WHERE id = ?", bind(rowID), into(guids), now;
    return guids;
}

// Rebuilds the work list from `selectRows` (rowID first, then the columns).
bool rebuildWorkList(BaseStore& store, Poco::Data::Session& session, const std::string& selectRows) {
    return runInTransaction(store, session, [&] {
        // Both collect methods fill the same table, so entries left over from an earlier
        // collection are discarded here, not merged.
        session << "DROP TABLE IF EXISTS ReplicationTargets", now;
        session << "CREATE TEMP TABLE IF NOT EXISTS ReplicationTargets (rowID INTEGER PRIMARY KEY, dhtID TEXT NOT "
                   "NULL, chunkType INT NOT NULL, originID TEXT NOT NULL, userID TEXT NOT NULL, "
                   "replicationCountRequired INT NOT NULL, replicationCountCurrent REAL NOT NULL DEFAULT 0, "
                   "lastReplicationCountUpdate INT NOT NULL DEFAULT 0, UNIQUE(dhtID, chunkType, originID))",
            now;
        // The rowID is copied from ReplicateInfo into a primary key, so `selectRows` must yield
        // each record at most once.
        session << "INSERT INTO ReplicationTargets(" + kCopyColumns + ") " + selectRows, now;
    });
}

} // namespace

ReplicateInfoStore::ReplicateInfoStore(Poco::Data::Session* session) : BaseStore(session) {}

void ReplicateInfoStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kInfoTable);
    names.push_back(kDestinationsTable);
}

int ReplicateInfoStore::getLatestVersion(const std::string&) { return 4; }

// Creates ReplicateInfo in its first layout, without the count columns or an explicit rowID. The
// other methods need those, so a new database also has to pass through the steps of upgradeSchema.
void ReplicateInfoStore::createSchema(const std::string& table) {
    if (table == kInfoTable) {
        session() << "CREATE TABLE IF NOT EXISTS ReplicateInfo (dhtID TEXT NOT NULL, chunkType INT NOT NULL, originID "
                     "TEXT NOT NULL, userID TEXT NOT NULL, replicationCountRequired INT NOT NULL, UNIQUE(dhtID, "
                     "chunkType, originID))",
            now;
        return;
    }
    session() << "DROP TABLE IF EXISTS StorageDestinations", now;
    session() << "CREATE TABLE StorageDestinations (id INT NOT NULL, storageNodeGUID TEXT NOT NULL, UNIQUE(id, "
                 "storageNodeGUID))",
        now;
}

// Each call applies the single step for `version`. Version 3 changes nothing, and
// StorageDestinations has no upgrade steps at all.
void ReplicateInfoStore::upgradeSchema(const std::string& table, int version) {
    if (table != kInfoTable) {
        return;
    }
    if (version == 2) {
        // SQLite accepts a new NOT NULL column only with a non-null default. Existing rows get an
        // update time of 0, so getStaleReplicateInfo picks them up as never counted.
        session() << "ALTER TABLE ReplicateInfo ADD COLUMN replicationCountCurrent REAL NOT NULL DEFAULT 0", now;
        session() << "ALTER TABLE ReplicateInfo ADD COLUMN lastReplicationCountUpdate INT NOT NULL DEFAULT 0", now;
    } else if (version == 4) {
        // The row id becomes a column of its own; every row keeps its id, which
        // StorageDestinations refers to.
        session() << "ALTER TABLE ReplicateInfo RENAME TO ReplicateInfo_Old", now;
        // SQLite cannot add a primary key column with ALTER TABLE, so the table is rebuilt. An
        // implicit row id may change in a VACUUM, while an INTEGER PRIMARY KEY keeps its value,
        // and with it the references from StorageDestinations.
        session() << "CREATE TABLE IF NOT EXISTS ReplicateInfo (rowID INTEGER PRIMARY KEY, dhtID TEXT NOT NULL, "
                     "chunkType INT NOT NULL, originID TEXT NOT NULL, userID TEXT NOT NULL, replicationCountRequired "
                     "INT NOT NULL, replicationCountCurrent REAL NOT NULL DEFAULT 0, lastReplicationCountUpdate INT "
                     "NOT NULL DEFAULT 0, UNIQUE(dhtID, chunkType, originID))",
            now;
        // On the old table rowID names the implicit row id, so row 7 is stored as 7 again. The
        // column list is shared with the current queries: a column added to it later would be
        // requested here too, where neither table has it.
        session() << "INSERT INTO ReplicateInfo(" + kCopyColumns + ") SELECT " + kCopyColumns +
                         " FROM ReplicateInfo_Old",
            now;
        session() << "DROP TABLE ReplicateInfo_Old", now;
    }
}

// A chunk, type and origin can have only one record, whoever the user is; a second one violates
// the UNIQUE constraint and the call fails.
bool ReplicateInfoStore::addReplicateInfo(const ReplicateInfo& info, const std::vector<std::string>& storageNodeGUIDs) {
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT INTO ReplicateInfo (" + kReplicateInfoColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?)",
            bind(info), now;
        if (!storageNodeGUIDs.empty()) {
            Poco::Int64 rowID = 0;
            // Must directly follow the INSERT into ReplicateInfo, since inserting the destinations
            // would change the value.
            session() << "SELECT last_insert_rowid()", into(rowID), now;
            insertDestinations(session(), rowID, storageNodeGUIDs);
        }
    });
}

// A missing record is not a failure: the call returns true with `info` untouched and the GUID list
// empty.
bool ReplicateInfoStore::getReplicateInfo(const DHTID& id, ChunkType type, const std::string& originID,
                                          const UserID& user, ReplicateInfo& info,
                                          std::vector<std::string>& storageNodeGUIDs) {
    storageNodeGUIDs.clear();
    return runCatching(*this, [&] {
        Poco::Int64 rowID = 0;
        ReplicateInfo read;
        Poco::Data::Statement select(session());
        select << "SELECT rowID," + kReplicateInfoColumns + " FROM ReplicateInfo" + kKeyMatch;
        bindKey(select, id, type, originID, user);
        select, into(rowID), into(read);
        if (select.execute() == 0) {
            return;
        }
        info = read;
        storageNodeGUIDs = destinationsOf(session(), rowID);
    });
}

// Appends up to `maximum` records last counted at or before the given time, in no defined order.
// Reading does not mark them, so the same records can come back until setReplicationCountCurrent
// renews their time.
bool ReplicateInfoStore::getStaleReplicateInfo(const Poco::DateTime& before, std::int32_t maximum,
                                               std::list<ReplicateInfo>& out) {
    return runCatching(*this, [&] {
        std::vector<ReplicateInfo> rows;
        CachedStatement statement = getCachedStatement(
            session(), "SELECT " + kReplicateInfoColumns + " FROM ReplicateInfo WHERE lastReplicationCountUpdate <= ? "
                                                           "LIMIT ?");
        *statement, bind(dbDate(before)), bind(maximum), into(rows);
        statement->execute();
        out.insert(out.end(), rows.begin(), rows.end());
    });
}

// A key that matches no record updates nothing and still returns true. The time of the last count
// stays as it is.
bool ReplicateInfoStore::setReplicationCountRequired(const DHTID& id, ChunkType type, const std::string& originID,
                                                     const UserID& user, std::int32_t required) {
    return runInTransaction(*this, session(), [&] {
        CachedStatement statement = getCachedStatement(
            session(), "UPDATE ReplicateInfo SET replicationCountRequired = ? WHERE dhtID = ? AND chunkType = ? AND "
                       "originID = ? AND userID =?");
        *statement, bind(required);
        bindKey(*statement, id, type, originID, user);
        statement->execute();
    });
}

// Also stamps the record with the current time, which takes it out of reach of
// getStaleReplicateInfo until the cutoff passes that moment.
bool ReplicateInfoStore::setReplicationCountCurrent(const DHTID& id, ChunkType type, const std::string& originID,
                                                    const UserID& user, float current) {
    return runInTransaction(*this, session(), [&] {
        CachedStatement statement = getCachedStatement(
            session(), "UPDATE ReplicateInfo SET replicationCountCurrent = ?, lastReplicationCountUpdate = ? WHERE "
                       "dhtID = ? AND chunkType = ? AND originID = ? AND userID =?");
        *statement, bind(static_cast<double>(current)), bind(dbDate(Poco::DateTime()));
        bindKey(*statement, id, type, originID, user);
        statement->execute();
    });
}

bool ReplicateInfoStore::setStorageDestinations(const ReplicateInfo& info,
                                                const std::vector<std::string>& storageNodeGUIDs) {
    return runInTransaction(*this, session(), [&] {
        std::vector<Poco::Int64> rowIDs;
        // The user is left out of the match because these three columns are unique together, so at
        // most one row is found.
        session() << "SELECT rowID FROM ReplicateInfo WHERE dhtID = ? AND chunkType = ? AND originID = ?",
            bind(dbId(info.dhtID)), bind(dbChunkType(info.chunkType)), bind(dbText(info.originID)), into(rowIDs), now;
        // Unlike the count setters, this reports a missing record as an error, since without a
        // rowID the destinations would have nothing to refer to.
        if (rowIDs.empty()) {
            setLastError(Poco::Exception("no replication record for this chunk"));
            return false;
        }
        const Poco::Int64 rowID = rowIDs.front();
        const std::vector<std::string> current = destinationsOf(session(), rowID);
        // Gives the entries of `list` that `from` lacks, so the argument order decides between
        // deleting and inserting. With {a, b} stored and {b, c} wanted, the first call yields a,
        // which is deleted, and the second yields c, which is inserted; the row for b is not
        // touched. An empty wanted list removes all destinations.
        const auto missingFrom = [](const std::vector<std::string>& from, const std::vector<std::string>& list) {
            std::vector<std::string> missing;
            std::copy_if(list.begin(), list.end(), std::back_inserter(missing), [&](const std::string& guid) {
                return std::find(from.begin(), from.end(), guid) == from.end();
            });
            return missing;
        };
        for (const std::string& guid : missingFrom(storageNodeGUIDs, current)) {
            session() << "DELETE FROM StorageDestinations WHERE id = ? AND storageNodeGUID = ?", bind(rowID),
                bind(dbText(guid)), now;
        }
        insertDestinations(session(), rowID, missingFrom(current, storageNodeGUIDs));
        return true;
    });
}

bool ReplicateInfoStore::removeReplicateInfo(const DHTID& id, ChunkType type, const std::string& originID,
                                             const UserID& user) {
    return runInTransaction(*this, session(), [&] {
        // A reused rowID must not inherit this record's destinations.
        Poco::Data::Statement destinations(session());
        // Has to run before the record is deleted, because the subquery finds the rowID through
        // ReplicateInfo and would match nothing afterwards.
        destinations << "DELETE FROM StorageDestinations WHERE id IN (SELECT rowID FROM ReplicateInfo" + kKeyMatch +
                            ")";
        bindKey(destinations, id, type, originID, user);
        destinations.execute();
        Poco::Data::Statement records(session());
        records << "DELETE FROM ReplicateInfo" + kKeyMatch;
        bindKey(records, id, type, originID, user);
        records.execute();
    });
}

// A time ahead of the clock, as after the clock is set back, would keep a record from counting as
// stale until that moment is reached. Setting it to 0 makes the record due at once.
bool ReplicateInfoStore::resetFutureUpdateTimes() {
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE ReplicateInfo SET lastReplicationCountUpdate = 0 WHERE lastReplicationCountUpdate > ?",
            bind(dbDate(Poco::DateTime())), now;
    });
}

// The current count may be fractional: with 3 required, 2.5 qualifies and 3.0 does not. Records
// that no further node could take are left out even when they are short of copies.
bool ReplicateInfoStore::collectUnderReplicated() {
    return rebuildWorkList(*this, session(),
                           "SELECT " + kCopyColumns +
                               " FROM ReplicateInfo WHERE replicationCountCurrent < replicationCountRequired AND " +
                               eligibleNodeSubquery(""));
}

// The counts play no part here; a record qualifies if at least one of its own destinations is
// eligible and does not hold the chunk yet. The join gives one row per destination, so two
// eligible destinations would produce the same rowID twice and break the primary key without
// DISTINCT.
bool ReplicateInfoStore::collectForDestinations() {
    return rebuildWorkList(
        *this, session(),
        "SELECT DISTINCT " + kCopyColumns +
            " FROM ReplicateInfo JOIN StorageDestinations ON ReplicateInfo.rowID = id WHERE " +
            eligibleNodeSubquery("StorageNode.storageNodeGUID = StorageDestinations.storageNodeGUID AND "));
}

// Moves the next batch from the work list to the end of `out`. Success with nothing appended means
// the list is used up, or `maximum` was 0; SQLite reads a negative LIMIT as no limit.
bool ReplicateInfoStore::takeReplicationTargets(std::int32_t maximum, std::list<ReplicateInfo>& out) {
    static const std::string kSelectBatch =
        "SELECT rowID," + kReplicateInfoColumns + " FROM ReplicationTargets ORDER BY rowID LIMIT ?";
    static const std::string kDeleteBatch = "DELETE FROM ReplicationTargets WHERE rowID BETWEEN ? AND ?";
    return runInTransaction(*this, session(), [&] {
        std::vector<Poco::Int64> rowIDs;
        std::vector<ReplicateInfo> rows;
        CachedStatement select = getCachedStatement(session(), kSelectBatch);
        *select, bind(maximum), into(rowIDs), into(rows);
        select->execute();
        // Returning here also keeps front() and back() from being called on an empty vector.
        if (rowIDs.empty()) {
            return;
        }
        out.insert(out.end(), rows.begin(), rows.end());
        // The batch holds the lowest row ids in ascending order, so the range from first to last
        // covers exactly the rows taken. With rows 3, 7 and 9 and a maximum of 2, rows 3 to 7 are
        // deleted and 9 waits for the next call.
        CachedStatement remove = getCachedStatement(session(), kDeleteBatch);
        *remove, bind(rowIDs.front()), bind(rowIDs.back());
        remove->execute();
    });
}

} // namespace zarv::data
