#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/Nullable.h>

#include <list>
#include <string>
#include <vector>

namespace zarv::data::backup {

// The backup registry's table "Vaultrings": one row per identity of this
// machine (pool id, user id, enabled). Rows carry no machine id: every
// identity read back gets this machine's id. Each statement runs on its own,
// without a transaction guard.
class VaultRingStore : public BaseStore {
public:
    explicit VaultRingStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // List queries append to the caller's list in the table's natural order.
    bool getIdentifiers(std::list<VRIdentifier>& identifiers);
    bool getEnabledIdentifiers(std::list<VRIdentifier>& identifiers);
    bool getIdentifiersForVaultring(const VaultRingID& vaultringID, std::list<VRIdentifier>& identifiers);
    bool getIdentifiersForUser(const UserID& userID, std::list<VRIdentifier>& identifiers);
    // out is left unchanged when the pair is not registered.
    bool getIdentifier(const VaultRingID& vaultringID, const UserID& userID, VRIdentifier& out);

    // False when the pair exists already.
    bool addIdentifier(const VaultRingID& vaultringID, const UserID& userID);
    // added tells whether the row was inserted by this call.
    bool ensureIdentifier(const VaultRingID& vaultringID, const UserID& userID, bool& added);
    bool hasIdentifier(const VRIdentifier& identity, bool& found);
    bool deleteIdentifier(const VRIdentifier& identity);

    bool enableVaultring(const VaultRingID& vaultringID);
    bool disableVaultring(const VaultRingID& vaultringID);

private:
    using Parameters = std::vector<Poco::Nullable<std::string>>;

    bool selectIdentifiers(const std::string& sql, const Parameters& parameters,
                           std::list<VRIdentifier>& identifiers);
    bool countIdentifiers(const VaultRingID& vaultringID, const UserID& userID, int& count);
    bool execute(const std::string& sql, const Parameters& parameters);
};

} // namespace zarv::data::backup
