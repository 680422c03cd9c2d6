/*
 * Keeps a list of chunk deletions still to be carried out, one row per chunk, type, user and
 * origin. Callers add a request, read the whole list and remove a request by those same four
 * values. The current table is built by upgrade step 3; the earlier schemas exist so that a
 * database at any older version can pass through the steps in order. Changes run in a transaction,
 * reads don't.
 */
#include "datastore/ring/pending/PendingDeleteRequestStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Insert and select share this list, so the order of the bound values and of the columns read back
// stays the same. A new column also needs another placeholder in the insert.
const std::string kPendingDeleteRequestColumns = "dhtID, type, userID, originID, postedDateTime";

namespace {

const std::string kTable = "PendingDeleteRequests";

const std::string kCreateVersionTwo =
    "CREATE TABLE PendingDeleteRequests (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL,machineGUID TEXT NOT "
    "NULL,userGUID TEXT NOT NULL,chunkGUID TEXT NOT NULL,postedDatetime INT NOT NULL)";

// Both catalogues are searched because SQLite lists temporary tables only in sqlite_temp_master;
// sqlite_master alone would miss a version 1 table created on this connection.
bool tableExists(Poco::Data::Session& session, const std::string& table) {
    int tables = 0;
    session << "SELECT COUNT(*) FROM (SELECT name FROM sqlite_master WHERE type = 'table' UNION ALL SELECT name FROM "
               "sqlite_temp_master WHERE type = 'table') WHERE name = ?",
        bind(table), into(tables), now;
    return tables > 0;
}

} // namespace

PendingDeleteRequestStore::PendingDeleteRequestStore(Poco::Data::Session* session) : BaseStore(session) {}

void PendingDeleteRequestStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int PendingDeleteRequestStore::getLatestVersion(const std::string&) { return 3; }

void PendingDeleteRequestStore::createSchema(const std::string&) {
    // A temporary table belongs to its connection and disappears when that closes, while step 2
    // creates one that lasts.
    session() << "CREATE TEMPORARY TABLE PendingDeleteRequests (id INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT "
                 "NULL,machineGUID TEXT NOT NULL,userGUID TEXT NOT NULL,vaultringGUID TEXT NOT "
                 "NULL,storedFileVersionGUID TEXT NOT NULL,storedFileVersionID INTEGER NOT "
                 "NULL,storedFileVersionVersion INT NOT NULL,chunkGUID TEXT NOT NULL,chunkOrdinal INT NOT "
                 "NULL,postedDatetime INT NOT NULL)",
        now;
}

void PendingDeleteRequestStore::upgradeSchema(const std::string&, int version) {
    if (version == 2) {
        // Version 1 was a temporary table: a database left at version 1 has
        // its version row but no table, and the next step discards every row.
        if (!tableExists(session(), kTable)) {
            session() << kCreateVersionTwo, now;
            return;
        }
        // The old table is moved aside first: SQLite resolves a bare name to a temporary table
        // before a permanent one, so the INSERT below would otherwise hit the old table.
        session() << "ALTER TABLE PendingDeleteRequests RENAME TO PendingDeleteRequests_temp", now;
        session() << kCreateVersionTwo, now;
        // No target columns are named, so the SELECT must follow the column order of the version 2
        // table exactly. The ids are carried over; vault ring, file version and ordinal columns
        // are dropped.
        session() << "INSERT INTO PendingDeleteRequests SELECT id, machineGUID, userGUID, chunkGUID, postedDatetime "
                     "FROM PendingDeleteRequests_temp",
            now;
        session() << "DROP TABLE PendingDeleteRequests_temp", now;
    } else if (version == 3) {
        session() << "DROP TABLE PendingDeleteRequests", now;
        // The unique key covers everything but the posting time, so the same request posted at two
        // times still counts as one.
        session() << "CREATE TABLE PendingDeleteRequests (dhtID TEXT NOT NULL, type INT NOT NULL, userID TEXT NOT "
                     "NULL, originID TEXT NOT NULL,postedDateTime INT NOT NULL, UNIQUE(dhtID, type, userID, "
                     "originID))",
            now;
    }
}

bool PendingDeleteRequestStore::addPendingDeleteRequest(const PendingDeleteRequest& request) {
    return runInTransaction(*this, session(), [&] {
        // A plain INSERT, unlike one with OR REPLACE: a request already in the list breaks the
        // unique key, the statement fails, and the first row keeps its posting time. The single
        // bound request fills all five placeholders.
        session() << "INSERT INTO PendingDeleteRequests (" + kPendingDeleteRequestColumns + ") VALUES (?, ?, ?, ?, ?) ",
            bind(request), now;
    });
}

bool PendingDeleteRequestStore::getPendingDeleteRequests(std::vector<PendingDeleteRequest>& requests) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT " + kPendingDeleteRequestColumns + " FROM PendingDeleteRequests", requests);
    });
}

bool PendingDeleteRequestStore::removePendingDeleteRequest(const PendingDeleteRequest& request) {
    return runInTransaction(*this, session(), [&] {
        // The posting time isn't compared, so a request built anew from the same four values
        // removes the stored one. The unique key means at most one row goes; matching none is no
        // SQL error.
        session() << "DELETE FROM PendingDeleteRequests WHERE dhtID = ? AND type = ? AND userID = ? AND originID = ?",
            bind(dbId(request.dhtID)), bind(dbChunkType(request.type)), bind(dbId(request.userID)),
            bind(dbText(request.originID)), now;
    });
}

bool PendingDeleteRequestStore::getPendingDeleteRequestCount(std::int32_t& count) {
    // COUNT(*) yields a row even for an empty table, so the count is then set to 0 and not left as
    // it was.
    return runCatching(*this, [&] { session() << "SELECT COUNT(*) FROM PendingDeleteRequests", into(count), now; });
}

} // namespace zarv::data
