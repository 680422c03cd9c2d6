/*
 * Keeps the joined pools, the pools that machines advertise, and the peers that result where the
 * two meet. Announcements come in through updatePeerAdvertisement, which replaces a machine's
 * advertised rows and derives its Peers rows from their join with Vaultrings. Joining a pool and
 * turning its known advertisers into peers are separate calls. On a new database initialize has to
 * run first, because the tables are created there. Writes that span several statements share one
 * transaction on the session, and database errors come back as false, except from
 * getPeerVaultringIDs.
 */
#include "datastore/ring/registry/VaultringRegistryStore.h"

#include "datastore/KeyValueStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/StoreOperation.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <map>
#include <set>

using namespace Poco::Data::Keywords;

namespace zarv::data::storage {

namespace {

// The columns stand in the order in which the TypeHandler reads them. The constant 1 fills the
// joined flag; getAllVaultrings selects 0 in that place for advertised rows.
const std::string kJoinedPools = "SELECT vaultringID, name, enabled, 1 FROM Vaultrings";
// The inner join drops advertised pools that are not joined, so updatePeerAdvertisement makes a
// machine a peer only where both tables hold the pool.
const std::string kJoinedAdvertisedBy =
    "SELECT Vaultrings.vaultringID, AdvertisedVaultrings.enabled FROM Vaultrings JOIN AdvertisedVaultrings ON "
    "Vaultrings.vaultringID = advertisedvaultrings.vaultringID WHERE machineID = ?";

// Runs a versioned table's CREATE unless the table is at version 1.
void createAtVersionOne(Poco::Data::Session& session, const std::string& table, const std::string& create) {
    // The CREATE statements passed in have no IF NOT EXISTS, so a table that exists under another
    // version number makes the CREATE throw.
    if (getSchemaVersion(table, session) == 1) {
        return;
    }
    session << create, now;
    // If the version were not stored, the next initialize would run the CREATE again and fail on
    // the existing table.
    if (!setSchemaVersion(1, table, session)) {
        throw Poco::Exception("failed to set the version of " + table);
    }
}

// Returns pool ids in their stored text form. updatePeerAdvertisement compares them with the
// toString() of parsed ids, so both must spell an id the same way.
std::set<std::string> joinedPoolsAdvertisedBy(Poco::Data::Session& session, const MachineID& machineID) {
    std::vector<std::string> ids;
    std::vector<int> flags;
    session << kJoinedAdvertisedBy, bind(dbId(machineID)), into(ids), into(flags), now;
    return {ids.begin(), ids.end()};
}

// Appends the single id column of a query to `out` without clearing it. A null key binds nothing,
// so `sql` must have exactly one placeholder when a key is given and none otherwise. All rows are
// read into `texts` first, so a failing select leaves `out` as it was.
template <class Id>
void appendIds(Poco::Data::Session& session, const std::string& sql, std::list<Id>& out,
               const Poco::Nullable<std::string>& key) {
    std::vector<std::string> texts;
    Poco::Data::Statement select(session);
    select << sql;
    if (!key.isNull()) {
        select, bind(key);
    }
    select, into(texts);
    select.execute();
    for (const std::string& text : texts) {
        out.emplace_back(text);
    }
}

// count(*) yields one row even when nothing matches, so an unknown pool gives 0. The query must
// have a single placeholder, for the pool id.
int countOf(Poco::Data::Session& session, const std::string& sql, const VaultRingID& vaultringID) {
    int count = 0;
    session << sql, bind(dbId(vaultringID)), into(count), now;
    return count;
}

} // namespace

VaultringRegistryStore::VaultringRegistryStore(Poco::Data::Session* session) : BaseStore(session) {}

void VaultringRegistryStore::getTableNames(std::vector<std::string>&) {}

int VaultringRegistryStore::getLatestVersion(const std::string&) { return 0; }

void VaultringRegistryStore::createSchema(const std::string&) {}

void VaultringRegistryStore::upgradeSchema(const std::string&, int) {}

// Can run at each start: Vaultrings and Peers survive once they are at version 1, while
// advertisements are discarded and must be announced again. The peers kept from before therefore
// have no advertisement behind them until updatePeerAdvertisement runs for their machine.
bool VaultringRegistryStore::initialize() {
    return runInTransaction(*this, session(), [&] {
        KeyValueStore keyValues(&session());
        if (!keyValues.initialize()) {
            // The failure was recorded on the local store, which is about to go away, so its error
            // is moved to the object the caller can ask.
            copyLastError(keyValues);
            return false;
        }
        createAtVersionOne(session(), "Vaultrings",
                           "CREATE TABLE Vaultrings (vaultringID TEXT NOT NULL, name TEXT NOT NULL, enabled INT NOT "
                           "NULL DEFAULT 1, UNIQUE(vaultringID))");
        if (!dropTableAndVersion("Users", session())) {
            throw Poco::Exception("failed to drop Users");
        }
        // Dropping the table instead of checking its version means its layout can change without
        // an upgrade step.
        session() << "DROP TABLE IF EXISTS AdvertisedVaultrings", now;
        session() << "CREATE TABLE AdvertisedVaultrings (vaultringID TEXT NOT NULL, machineID TEXT NOT NULL, name "
                     "TEXT NOT NULL, enabled INT NOT NULL, UNIQUE(vaultringID, machineID))",
            now;
        if (!setSchemaVersion(1, "AdvertisedVaultrings", session())) {
            throw Poco::Exception("failed to set the version of AdvertisedVaultrings");
        }
        createAtVersionOne(session(), "Peers",
                           "CREATE TABLE Peers (vaultringID TEXT NOT NULL, machineID TEXT NOT NULL, "
                           "UNIQUE(vaultringID, machineID))");
        return true;
    });
}

// Adding a pool that is already registered violates UNIQUE(vaultringID) and fails; it does not
// update the name or the flag.
bool VaultringRegistryStore::addVaultring(const VaultringCredentials& credentials) {
    return runCatching(*this, [&] {
        session() << "INSERT INTO Vaultrings(vaultringID, name, enabled) VALUES (?, ?, ?)", bind(dbId(credentials.ID)),
            bind(credentials.name), bind(credentials.enabled), now;
    });
}

// Copies the name from one advertisement; without an ORDER BY, which machine's name is taken is
// unspecified when they differ. The pool starts enabled whatever the advertised flag says. No
// peers are added here; addAdvertisersAsPeers does that.
bool VaultringRegistryStore::joinAdvertisedVaultring(const VaultRingID& vaultringID) {
    bool inserted = false;
    const bool ran = runCatching(*this, [&] {
        std::vector<std::string> names;
        session() << "SELECT name FROM AdvertisedVaultrings WHERE vaultringID = ? LIMIT 1", bind(dbId(vaultringID)),
            into(names), now;
        // An empty name is treated like a missing advertisement. The early return still counts as
        // a successful run, which is why `inserted` is tracked separately.
        if (names.empty() || names.front().empty()) {
            return;
        }
        session() << "INSERT INTO Vaultrings(vaultringID, name, enabled) VALUES (?, ?, ?)", bind(dbId(vaultringID)),
            bind(names.front()), bind(true), now;
        inserted = true;
    });
    return ran && inserted;
}

// True means only that the query ran, so use hasVaultring to tell an unknown pool from a disabled
// one. Fields other than ID, name and enabled keep the caller's values.
bool VaultringRegistryStore::getVaultring(const VaultRingID& vaultringID, VaultringCredentials& credentials) {
    return runCatching(*this, [&] {
        std::vector<std::string> names;
        std::vector<int> flags;
        session() << "SELECT name, enabled FROM Vaultrings WHERE vaultringID = ?", bind(dbId(vaultringID)),
            into(names), into(flags), now;
        credentials.ID = vaultringID;
        credentials.name = names.empty() ? std::string() : names.front();
        credentials.enabled = !flags.empty() && flags.front() != 0;
    });
}

bool VaultringRegistryStore::getVaultringIDs(std::list<VaultRingID>& ids) {
    return runCatching(*this, [&] { appendIds(session(), "SELECT vaultringID FROM Vaultrings", ids, {}); });
}

bool VaultringRegistryStore::getEnabledVaultringIDs(std::list<VaultRingID>& ids) {
    return runCatching(*this,
                       [&] { appendIds(session(), "SELECT vaultringID FROM Vaultrings WHERE enabled = 1", ids, {}); });
}

bool VaultringRegistryStore::getJoinedVaultrings(std::list<VaultringNameAndID>& pools) {
    return runCatching(*this, [&] { appendRows(session(), kJoinedPools, pools); });
}

// A database error also gives false, so false alone does not prove that the pool is absent.
bool VaultringRegistryStore::hasVaultring(const VaultRingID& vaultringID) {
    int count = 0;
    const bool ran = runCatching(*this, [&] {
        count = countOf(session(), "SELECT count(*) FROM Vaultrings WHERE vaultringID = ?", vaultringID);
    });
    return ran && count > 0;
}

// False covers three cases: the pool is unknown, it is disabled, or the query failed.
bool VaultringRegistryStore::isVaultringEnabled(const VaultRingID& vaultringID) {
    int count = 0;
    const bool ran = runCatching(*this, [&] {
        count = countOf(session(), "SELECT count(*) FROM Vaultrings WHERE vaultringID = ? AND enabled=1", vaultringID);
    });
    return ran && count > 0;
}

// Results are appended to `pools`, and only after both queries have succeeded, so a failed read
// adds nothing.
bool VaultringRegistryStore::getAllVaultrings(std::list<VaultringNameAndID>& pools) {
    std::list<VaultringNameAndID> joined;
    if (!getJoinedVaultrings(joined)) {
        return false;
    }
    return runCatching(*this, [&] {
        std::list<VaultringNameAndID> advertised;
        // In insertion order, so the latest advertisement of a pool wins.
        appendRows(session(), "SELECT DISTINCT vaultringID, name, enabled, 0 FROM AdvertisedVaultrings ORDER BY rowid",
                   advertised);
        std::map<VaultRingID, VaultringNameAndID> byID;
        // Later assignments overwrite earlier ones, so the joined list must come second. If a pool
        // is advertised first as "A", then as "B", and is joined as "C", its entry becomes A, B
        // and finally C with joined set.
        for (const std::list<VaultringNameAndID>* list : {&advertised, &joined}) {
            for (const VaultringNameAndID& pool : *list) {
                byID[pool.ID] = pool;
            }
        }
        for (const auto& [id, pool] : byID) {
            pools.push_back(pool);
        }
    });
}

// Updating a pool that is not registered changes no row and still returns true.
bool VaultringRegistryStore::setVaultringEnabled(const VaultRingID& vaultringID, bool enabled) {
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE Vaultrings SET enabled = ? WHERE vaultringID = ?", bind(enabled), bind(dbId(vaultringID)),
            now;
    });
}

// For an unknown pool this returns true and leaves `enabled` untouched, unlike getVaultring, which
// sets it to false. Callers need to initialize the variable first.
bool VaultringRegistryStore::getVaultringEnabled(const VaultRingID& vaultringID, bool& enabled) {
    return runCatching(*this, [&] {
        std::vector<int> flags;
        session() << "SELECT enabled FROM Vaultrings WHERE vaultringID = ?", bind(dbId(vaultringID)), into(flags), now;
        if (!flags.empty()) {
            enabled = flags.front() != 0;
        }
    });
}

// The pool and its peers go in one transaction, so no Peers rows outlive the membership.
// Advertisements stay, so getAllVaultrings can go on listing the pool, now as not joined.
bool VaultringRegistryStore::removeVaultring(const VaultRingID& vaultringID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM Vaultrings WHERE vaultringID = ?", bind(dbId(vaultringID)), now;
        session() << "DELETE FROM Peers WHERE vaultringID = ?", bind(dbId(vaultringID)), now;
    });
}

// Called alone and also from within the transaction of setAdvertisedVaultrings, so this relies on
// runInTransaction accepting nested use.
bool VaultringRegistryStore::clearAdvertisedVaultrings(const MachineID& machineID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM AdvertisedVaultrings WHERE machineID = ?", bind(dbId(machineID)), now;
    });
}

// Replaces the machine's whole set; an empty list just clears it. A pool id listed twice violates
// UNIQUE(vaultringID, machineID) and fails the call. Peers is not adjusted here, so use
// updatePeerAdvertisement when peers must follow.
bool VaultringRegistryStore::setAdvertisedVaultrings(const MachineID& machineID,
                                                     const std::list<VaultringNameAndID>& pools) {
    return runInTransaction(*this, session(), [&] {
        if (!clearAdvertisedVaultrings(machineID)) {
            return false;
        }
        for (const VaultringNameAndID& pool : pools) {
            session() << "INSERT INTO AdvertisedVaultrings(vaultringID, name, machineID, enabled) VALUES (?, ?, ?, ?)",
                bind(dbId(pool.ID)), bind(pool.name), bind(dbId(machineID)), bind(pool.enabled), now;
        }
        return true;
    });
}

bool VaultringRegistryStore::getAdvertisingMachines(const VaultRingID& vaultringID, std::list<MachineID>& machines) {
    return runCatching(*this, [&] {
        appendIds(session(), "SELECT DISTINCT machineID FROM AdvertisedVaultrings WHERE vaultringID = ?", machines,
                  dbId(vaultringID));
    });
}

// `machines` should be empty on entry: ids already in it are treated like advertisers and inserted
// as peers too. Whether the pool is joined is not checked.
bool VaultringRegistryStore::addAdvertisersAsPeers(const VaultRingID& vaultringID, std::list<MachineID>& machines) {
    const bool added = runInTransaction(*this, session(), [&] {
        appendIds(session(), "SELECT machineID FROM AdvertisedVaultrings WHERE vaultringID = ?", machines,
                  dbId(vaultringID));
        std::list<MachineID> peers;
        appendIds(session(), "SELECT machineID FROM Peers WHERE vaultringID = ?", peers, dbId(vaultringID));
        // Known peers are taken out because inserting them again would violate the UNIQUE
        // constraint on Peers. With advertisers {A, B} and peer A, only B remains, is inserted and
        // is reported.
        for (const MachineID& peer : peers) {
            machines.remove(peer);
        }
        for (const MachineID& machine : machines) {
            session() << "INSERT INTO Peers(vaultringID, machineID) VALUES(?, ?)", bind(dbId(vaultringID)),
                bind(dbId(machine)), now;
        }
    });
    if (!added) {
        machines.clear();
    }
    return added;
}

// Lets exceptions through so that updatePeerAdvertisement can call it inside its transaction and
// have a failure end the whole update. getVaultringsForPeer is the variant that reports failure as
// false.
void VaultringRegistryStore::getPeerVaultringIDs(const MachineID& machineID, std::list<VaultRingID>& ids) {
    appendIds(session(), "SELECT DISTINCT vaultringID FROM Peers WHERE machineID = ?", ids, dbId(machineID));
}

bool VaultringRegistryStore::getVaultringsForPeer(const MachineID& machineID, std::list<VaultRingID>& ids) {
    return runCatching(*this, [&] { getPeerVaultringIDs(machineID, ids); });
}

bool VaultringRegistryStore::updatePeerAdvertisement(const MachineID& machineID,
                                                     const std::list<VaultringNameAndID>& advertised,
                                                     std::list<VaultRingID>& added, std::list<VaultRingID>& unchanged,
                                                     std::list<VaultRingID>& removed) {
    // Results are gathered in local lists so that a failed update leaves the caller's lists
    // unchanged.
    std::list<VaultRingID> addedNow, unchangedNow, removedNow;
    const bool updated = runInTransaction(*this, session(), [&] {
        // Has to be read before setAdvertisedVaultrings replaces the rows; the same query
        // afterwards gives the new state.
        const std::set<std::string> oldPeers = joinedPoolsAdvertisedBy(session(), machineID);
        if (!setAdvertisedVaultrings(machineID, advertised)) {
            return false;
        }
        // Peers can differ from the old advertisements, for instance after initialize has emptied
        // AdvertisedVaultrings, so the stored peers are read separately, and before they are
        // deleted.
        std::list<VaultRingID> existingIDs;
        getPeerVaultringIDs(machineID, existingIDs);
        std::set<std::string> existingPeers;
        for (const VaultRingID& id : existingIDs) {
            existingPeers.insert(id.toString());
        }
        session() << "DELETE FROM Peers WHERE machineID = ?", bind(dbId(machineID)), now;
        const std::set<std::string> newPeers = joinedPoolsAdvertisedBy(session(), machineID);
        for (const std::string& pool : newPeers) {
            session() << "INSERT INTO Peers(vaultringID, machineID) VALUES (?, ?)", bind(pool), bind(dbId(machineID)),
                now;
        }
        // The union makes sure that a pool found in just one of the three sets is still
        // classified, and that each pool is looked at once.
        std::set<std::string> all = oldPeers;
        all.insert(existingPeers.begin(), existingPeers.end());
        all.insert(newPeers.begin(), newPeers.end());
        for (const std::string& pool : all) {
            const bool isOld = oldPeers.count(pool) > 0;
            const bool isExisting = existingPeers.count(pool) > 0;
            const bool isNew = newPeers.count(pool) > 0;
            // An advertised, joined pool that had no Peers row and is no longer advertised was
            // never a peer, so it is only traced and appears in none of the lists.
            if (isOld && !isExisting && !isNew) {
                logTrace("Hit bad case for peer detection - oldPeer && !existingPeer && !newPeer for VR " + pool);
            } else if (isNew && isOld && isExisting) {
                // Unchanged requires all three sets. After initialize, a pool P with old {},
                // existing {P} and new {P} is therefore reported as added, although its Peers row
                // was there before.
                unchangedNow.emplace_back(pool);
            } else if (isNew) {
                addedNow.emplace_back(pool);
            } else {
                // Reached only when the pool is not in newPeers but had a Peers row: old {P},
                // existing {P}, new {} gives removed, as does old {}, existing {P}, new {}.
                removedNow.emplace_back(pool);
            }
        }
        return true;
    });
    if (updated) {
        added.splice(added.end(), addedNow);
        unchanged.splice(unchanged.end(), unchangedNow);
        removed.splice(removed.end(), removedNow);
    }
    return updated;
}

} // namespace zarv::data::storage
