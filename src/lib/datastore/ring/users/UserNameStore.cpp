/*
 * Stores one name row for each user and looks it up by user id. UNIQUE(userID) in the schema lets
 * a second write for a user replace the first.
 */
#include "datastore/ring/users/UserNameStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>
#include <Poco/Tuple.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

UserNameStore::UserNameStore(Poco::Data::Session* session) : BaseStore(session) {}

void UserNameStore::getTableNames(std::vector<std::string>& names) { names.push_back("Usernames"); }

int UserNameStore::getLatestVersion(const std::string&) { return 1; }

void UserNameStore::createSchema(const std::string&) {
    // Creating the schema discards the names stored so far.
    session() << "DROP TABLE IF EXISTS Usernames", now;
    session() << "CREATE TABLE Usernames (userID TEXT NOT NULL, userName TEXT NOT NULL, displayName Text NOT NULL, "
                 "UNIQUE(userID))",
        now;
}

void UserNameStore::upgradeSchema(const std::string&, int) {}

bool UserNameStore::setUserName(const UserNameEntry& entry) {
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT OR REPLACE INTO Usernames(userID, userName, displayName) VALUES (?, ?, ?)",
            bind(dbId(entry.userID)), bind(entry.userName), bind(entry.displayName), now;
    });
}

bool UserNameStore::getUserName(const UserID& user, UserNameEntry& entry) {
    return runCatching(*this, [&] {
        Poco::Tuple<std::string, std::string> names;
        // If the query throws, found keeps its earlier value, so the method's answer has to be
        // looked at before it.
        entry.found = selectRow(session(), "SELECT userName, displayName FROM Usernames WHERE userID = ?", names,
                                dbId(user));
        // The names go through a local tuple, so an unknown user leaves the caller's id and names
        // as they were.
        if (entry.found) {
            entry.userID = user;
            entry.userName = names.get<0>();
            entry.displayName = names.get<1>();
        }
    });
}

} // namespace zarv::data
