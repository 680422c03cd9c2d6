#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <string>
#include <vector>

namespace zarv::data {

struct UserNameEntry {
    UserID userID;
    std::string userName; // the e-mail address the user logs in with
    std::string displayName;
    bool found = false; // set by getUserName
};

// A pool user's account and display names (Usernames of the ring database).
class UserNameStore : public BaseStore {
public:
    explicit UserNameStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Replaces the user's row.
    bool setUserName(const UserNameEntry& entry);
    // An unknown user answers true with found false (nothing else is set).
    bool getUserName(const UserID& user, UserNameEntry& entry);
};

} // namespace zarv::data
