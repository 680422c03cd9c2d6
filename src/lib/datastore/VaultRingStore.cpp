/*
 * Reads and writes the rows that say which pool and user pairs this machine holds, and versions
 * their table. The list queries share one select helper and the changes share one execute helper;
 * both, like the pair count, turn a Poco exception into a stored last error and a false result.
 * False therefore means that a statement failed, while a query that matches nothing still gives
 * true. The existence checks go through the count.
 */
#include "datastore/VaultRingStore.h"

#include "datastore/StoreOperation.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

using namespace Poco::Data::Keywords;
using Poco::Data::Statement;

namespace zarv::data::backup {

namespace {
const std::string kTable = "Vaultrings";
// The column order must match the two into() targets in selectIdentifiers; the username column
// holds the user id.
const std::string kSelectColumns = "SELECT vaultringID, username FROM Vaultrings";
// The table's UNIQUE pair keeps this count at 0 or 1.
const std::string kCountPair = "SELECT COUNT(*) FROM Vaultrings WHERE vaultringID = ? AND username = ?";
}

VaultRingStore::VaultRingStore(Poco::Data::Session* session) : BaseStore(session) {}

void VaultRingStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int VaultRingStore::getLatestVersion(const std::string&) { return 2; }

void VaultRingStore::createSchema(const std::string&) {
    session() << "CREATE TABLE IF NOT EXISTS Vaultrings (vaultringID TEXT NOT NULL, username TEXT NOT NULL, "
                  "UNIQUE(vaultringID, username) )",
        now;
}

// createSchema leaves the enabled column out, so getEnabledIdentifiers and the enable and disable
// updates work only once this step has run. The default of 1 makes rows that exist already, and
// those addIdentifier inserts later, count as enabled.
void VaultRingStore::upgradeSchema(const std::string&, int version) {
    if (version == 2) {
        session() << "ALTER TABLE Vaultrings ADD COLUMN enabled INT NOT NULL DEFAULT 1", now;
    }
}

bool VaultRingStore::selectIdentifiers(const std::string& sql, const Parameters& parameters,
                                       std::list<VRIdentifier>& identifiers) {
    try {
        std::vector<std::string> vaultringIDs;
        std::vector<std::string> userIDs;
        Statement select(session());
        select << sql;
        // Values are bound in list order, so parameters must follow the order of the question
        // marks in sql.
        for (const auto& parameter : parameters) {
            select, bind(parameter);
        }
        select, into(vaultringIDs), into(userIDs);
        select.execute();
        const MachineID machineID = getMachineID();
        // The caller's list grows only after the whole select has succeeded, so a failing
        // statement adds nothing to it.
        for (std::size_t row = 0; row < vaultringIDs.size(); ++row) {
            identifiers.emplace_back(VaultRingID(vaultringIDs[row]), UserID(userIDs[row]), machineID);
        }
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool VaultRingStore::execute(const std::string& sql, const Parameters& parameters) {
    try {
        Statement statement(session());
        statement << sql;
        for (const auto& parameter : parameters) {
            statement, bind(parameter);
        }
        statement.execute();
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool VaultRingStore::countIdentifiers(const VaultRingID& vaultringID, const UserID& userID, int& count) {
    try {
        // Asked at every catalog session a caller takes: kept compiled.
        int rows = 0;
        selectRow(session(), kCountPair, rows, dbId(vaultringID), dbId(userID));
        count = rows;
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool VaultRingStore::getIdentifiers(std::list<VRIdentifier>& identifiers) {
    return selectIdentifiers(kSelectColumns, {}, identifiers);
}

bool VaultRingStore::getEnabledIdentifiers(std::list<VRIdentifier>& identifiers) {
    return selectIdentifiers(kSelectColumns + " WHERE enabled=1", {}, identifiers);
}

bool VaultRingStore::getIdentifiersForVaultring(const VaultRingID& vaultringID,
                                                std::list<VRIdentifier>& identifiers) {
    // The column is spelled differently here than in the schema, which works because SQLite
    // compares column names without regard to case.
    return selectIdentifiers(kSelectColumns + " WHERE vaultRingID = ?", {dbId(vaultringID)}, identifiers);
}

bool VaultRingStore::getIdentifiersForUser(const UserID& userID, std::list<VRIdentifier>& identifiers) {
    return selectIdentifiers(kSelectColumns + " WHERE username = ?", {dbId(userID)}, identifiers);
}

// A missing pair gives true as well, so a caller that must tell the cases apart has to preset out,
// for example to the null identity.
bool VaultRingStore::getIdentifier(const VaultRingID& vaultringID, const UserID& userID, VRIdentifier& out) {
    std::list<VRIdentifier> found;
    if (!selectIdentifiers(kSelectColumns + " WHERE vaultringID = ? AND username = ?",
                           {dbId(vaultringID), dbId(userID)}, found)) {
        return false;
    }
    if (!found.empty()) {
        out = found.front();
    }
    return true;
}

// A second insert of the same pair breaks the UNIQUE constraint; execute catches that exception
// and returns false.
bool VaultRingStore::addIdentifier(const VaultRingID& vaultringID, const UserID& userID) {
    return execute("INSERT INTO Vaultrings(vaultringID, username) VALUES (?, ?)",
                   {dbId(vaultringID), dbId(userID)});
}

// Use added only when the result is true: it stays untouched when the count fails, and it is set
// before the insert has run.
bool VaultRingStore::ensureIdentifier(const VaultRingID& vaultringID, const UserID& userID, bool& added) {
    int count = 0;
    if (!countIdentifiers(vaultringID, userID, count)) {
        return false;
    }
    if (count == 1) {
        added = false;
        return true;
    }
    added = true;
    return addIdentifier(vaultringID, userID);
}

bool VaultRingStore::hasIdentifier(const VRIdentifier& identity, bool& found) {
    int count = 0;
    if (!countIdentifiers(identity.vaultringID, identity.userID, count)) {
        return false;
    }
    found = count != 0;
    return true;
}

// The identity's machine id plays no part, and deleting a pair that is not registered still gives
// true.
bool VaultRingStore::deleteIdentifier(const VRIdentifier& identity) {
    return execute("DELETE FROM Vaultrings WHERE vaultringID = ? AND username = ?",
                   {dbId(identity.vaultringID), dbId(identity.userID)});
}

bool VaultRingStore::enableVaultring(const VaultRingID& vaultringID) {
    return execute("UPDATE Vaultrings SET enabled=1 WHERE vaultringID = ?", {dbId(vaultringID)});
}

// Acts on the rows of all users of the pool. They drop out of getEnabledIdentifiers only; the
// other queries still return them.
bool VaultRingStore::disableVaultring(const VaultRingID& vaultringID) {
    return execute("UPDATE Vaultrings SET enabled=0 WHERE vaultringID = ?", {dbId(vaultringID)});
}

} // namespace zarv::data::backup
