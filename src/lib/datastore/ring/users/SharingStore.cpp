/*
 * Keeps one row for each machine and user pair and answers which users share something and on
 * which machines. Writes run in a transaction, while the queries only run under the catching
 * wrapper and append to the caller's list. A row with sharingCount 0 still counts as a machine
 * holding backups, so only the sharing queries filter on it.
 */
#include "datastore/ring/users/SharingStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

SharingStore::SharingStore(Poco::Data::Session* session) : BaseStore(session) {}

void SharingStore::getTableNames(std::vector<std::string>& names) { names.push_back("Sharing"); }

int SharingStore::getLatestVersion(const std::string&) { return 2; }

// Left empty because the table is created by the step to version 2 in upgradeSchema.
void SharingStore::createSchema(const std::string&) {}

void SharingStore::upgradeSchema(const std::string&, int version) {
    if (version == 2) {
        // Rows of an older table are dropped, not carried over.
        session() << "DROP TABLE IF EXISTS Sharing", now;
        session() << "CREATE TABLE Sharing (MachineID TEXT NOT NULL, MachineName Text NOT NULL, UserID TEXT NOT NULL, "
                     "sharingCount INT NOT NULL, UNIQUE(MachineID, UserID))",
            now;
    }
}

bool SharingStore::setSharing(const Sharing& sharing) {
    return runInTransaction(*this, session(), [&] {
        // UNIQUE(MachineID, UserID) is what makes this replace; without it each call would add a
        // row.
        session() << "INSERT OR REPLACE INTO Sharing(MachineID, MachineName, UserID, sharingCount) VALUES (?, ?, ?, ?)",
            bind(sharing), now;
    });
}

bool SharingStore::getSharingUsers(std::list<SharingUser>& users) {
    return runCatching(*this, [&] {
        // A user sharing on three machines joins to three rows, which DISTINCT folds into one.
        appendRows(session(),
                   "SELECT DISTINCT Sharing.UserID, Usernames.userName ,Usernames.displayName FROM Sharing LEFT OUTER "
                   "JOIN Usernames ON Sharing.UserID = Usernames.userID WHERE Sharing.sharingCount != 0",
                   users);
    });
}

bool SharingStore::getUserMachines(const UserID& user, std::list<MachineIDAndName>& machines) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT MachineID, MachineName FROM Sharing WHERE userID = ?", machines, dbId(user));
    });
}

bool SharingStore::getUserSharingMachines(const UserID& user, std::list<MachineIDAndName>& machines) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT MachineID, MachineName FROM Sharing WHERE userID = ? AND sharingCount != 0",
                   machines, dbId(user));
    });
}

} // namespace zarv::data
