/*
 * Adds up the seconds for which storage nodes and this machine were seen online, and divides the
 * one by the other to rate a node. A period is open while its stamp equals the time of the latest
 * tick; each tick moves that stamp on, and a period closed for its length gets a NULL stamp. The
 * caller therefore has to pass the exact time of the tick before. A period that misses a tick
 * keeps its last length, so time offline is not counted.
 */
#include "datastore/ring/StorageNodeHistoryStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kNodeTable = "StorageNodeHistory";
const std::string kLocalTable = "LocalHistory";
// The nodes whose machine has status 2; the join drops nodes without a machine row.
const std::string kOnlineMachinesNodes = "   (   select sn.storageNodeGUID from StorageNode sn     join Machine m on "
                                         "m.machineVRGUID = sn.machineVRGUID     where m.status = 2  )";
// The local row's first column in the ratio queries.
const std::string kLocalRowKey = "0";

} // namespace

StorageNodeHistoryStore::StorageNodeHistoryStore(Poco::Data::Session* session) : BaseStore(session) {}

void StorageNodeHistoryStore::getTableNames(std::vector<std::string>& names) {
    names.push_back(kNodeTable);
    names.push_back(kLocalTable);
}

int StorageNodeHistoryStore::getLatestVersion(const std::string& table) { return table == kNodeTable ? 2 : 1; }

void StorageNodeHistoryStore::createSchema(const std::string& table) {
    if (table == kNodeTable) {
        session() << "CREATE TABLE IF NOT EXISTS StorageNodeHistory (storageNodeGUID TEXT NOT NULL, startTime "
                     "integer NOT NULL, stamp integer, secondsAvailable integer )",
            now;
        // openNewPeriods relies on this index to keep a node to one row per stamp. SQLite treats
        // NULLs in a unique index as distinct, so a node can have many closed periods with a NULL
        // stamp.
        session() << "CREATE UNIQUE INDEX IF NOT EXISTS StorageNodeHistory_idx on StorageNodeHistory "
                     "(storageNodeGUID, stamp)",
            now;
        return;
    }
    session() << "CREATE TABLE IF NOT EXISTS LocalHistory (startTime integer NOT NULL, stamp integer, "
                 "secondsAvailable integer)",
        now;
    session() << "CREATE UNIQUE INDEX IF NOT EXISTS LocalHistory_idx on LocalHistory (stamp)", now;
}

void StorageNodeHistoryStore::upgradeSchema(const std::string& table, int version) {
    if (table == kNodeTable && version == 2) {
        // Every orphaned node's rows (an "= (subquery)" would match only the first).
        session() << "DELETE FROM StorageNodeHistory WHERE storageNodeGUID NOT IN (SELECT storageNodeGUID FROM "
                     "StorageNode)",
            now;
    }
}

// Goes by the start of a period, not its end: at now = 2000000 the cutoff is 790400, and a period
// begun at exactly 790400 stays.
void StorageNodeHistoryStore::purgeHistory(std::int64_t now_) {
    const std::int64_t cutoff = now_ - kRetentionSeconds;
    session() << "delete from StorageNodeHistory where startTime < ?", bind(cutoff), now;
    session() << "delete from LocalHistory where startTime < ?", bind(cutoff), now;
}

// Tests the length stored by the tick before, then adds the time since. With ticks every 600 s, a
// period begun at 1000 holds 1800 s after the tick at 2800; the tick at 3400 closes it with 2400
// s.
void StorageNodeHistoryStore::closeLongPeriods(std::int64_t now_, std::int64_t previousStamp) {
    session() << "update StorageNodeHistory set stamp = NULL, secondsAvailable = ?-startTime where secondsAvailable "
                 ">= ?   and stamp = ?   and storageNodeGUID in" +
                     kOnlineMachinesNodes,
        bind(now_), bind(kPeriodSeconds), bind(previousStamp), now;
    session() << "update LocalHistory set stamp = NULL, secondsAvailable = ?-startTime where secondsAvailable >= ?   "
                 "and stamp = ? ",
        bind(now_), bind(kPeriodSeconds), bind(previousStamp), now;
}

// Recomputes the length from startTime instead of adding to it, so no rounding or drift builds up.
// Rows just closed have a NULL stamp and do not match.
void StorageNodeHistoryStore::extendOpenPeriods(std::int64_t now_, std::int64_t previousStamp) {
    session() << "update StorageNodeHistory set   stamp = ?,  secondsAvailable = ?-startTime where stamp = ? and "
                 "storageNodeGUID in" +
                     kOnlineMachinesNodes,
        bind(now_), bind(now_), bind(previousStamp), now;
    session() << "update LocalHistory set   stamp = ?,  secondsAvailable = ?-startTime where stamp = ?", bind(now_),
        bind(now_), bind(previousStamp), now;
}

// Extended periods already carry the stamp `now`, so the unique index makes the insert skip their
// nodes. Only nodes without an open period, new, returned or just closed, get a row of 0 seconds.
void StorageNodeHistoryStore::openNewPeriods(std::int64_t now_) {
    session() << "insert or ignore into StorageNodeHistory (storageNodeGUID, startTime, stamp, secondsAvailable)   "
                 "select sn.storageNodeGUID, ?, ?, 0   from StorageNode sn     join Machine m on m.machineVRGUID = "
                 "sn.machineVRGUID     where m.status = 2",
        bind(now_), bind(now_), now;
    session() << "insert or ignore into LocalHistory (startTime, stamp, secondsAvailable)  values(?, ?, 0)",
        bind(now_), bind(now_), now;
}

// The order matters: closing looks for the previous stamp, which extending overwrites, and opening
// needs the extended rows in place to know which nodes to skip.
bool StorageNodeHistoryStore::recordAvailability(std::int64_t now_, std::int64_t previousStamp) {
    return runInTransaction(*this, session(), [&] {
        purgeHistory(now_);
        closeLongPeriods(now_, previousStamp);
        extendOpenPeriods(now_, previousStamp);
        openNewPeriods(now_);
    });
}

bool StorageNodeHistoryStore::getAvailabilityRatio(const std::string& storageNodeGUID, float& ratio) {
    ratio = kUnknownRatio;
    std::vector<std::string> keys;
    std::vector<std::int32_t> sums;
    const bool read = runCatching(*this, [&] {
        session() << "select snh.storagenodeguid, sum(snh.secondsAvailable) from storagenodehistory snh WHERE "
                     "snh.storagenodeguid=? group by storagenodeguid union select 0, sum(secondsAvailable) from "
                     "localhistory",
            bind(storageNodeGUID), into(keys), into(sums), now;
    });
    // A node without history yields no group, which leaves just the local row and ends here.
    if (!read || keys.size() != 2) {
        return false;
    }
    // The union promises no row order, so the local row is found by its key. The next test also
    // turns down a pair without exactly one local row, and a local sum of 0, which would divide by
    // zero.
    const std::size_t local = keys[0] == kLocalRowKey ? 0 : 1;
    const std::size_t node = 1 - local;
    if (keys[local] != kLocalRowKey || keys[node] == kLocalRowKey || sums[local] == 0) {
        return false;
    }
    ratio = static_cast<float>(sums[node]) / static_cast<float>(sums[local]);
    return true;
}

// Adds to or overwrites entries of the map without clearing it. A node with 1350 s against 1800 s
// local gets 0.75.
bool StorageNodeHistoryStore::getAvailabilityRatios(std::map<std::string, float>& ratios) {
    return runCatching(*this, [&] {
        std::vector<std::string> keys;
        std::vector<std::int32_t> sums;
        session() << "select snh.storagenodeguid, sum(snh.secondsAvailable) from storagenodehistory snh group by "
                     "storagenodeguid union all select 0, sum(secondsAvailable) from localhistory",
            into(keys), into(sums), now;
        if (sums.empty()) {
            return;
        }
        // The local sum is the last row, as it comes from the second half of the union all. It is
        // taken off so that the loop sees node rows only.
        const float localTotal = static_cast<float>(sums.back());
        keys.pop_back();
        sums.pop_back();
        for (std::size_t row = 0; row < keys.size(); ++row) {
            ratios[keys[row]] = localTotal == 0 ? kUnknownRatio : static_cast<float>(sums[row]) / localTotal;
        }
    });
}

bool StorageNodeHistoryStore::deleteNodeHistory(const std::string& storageNodeGUID) {
    return runCatching(*this, [&] {
        session() << "DELETE FROM StorageNodeHistory WHERE storageNodeGUID = ?", bind(storageNodeGUID), now;
    });
}

} // namespace zarv::data
