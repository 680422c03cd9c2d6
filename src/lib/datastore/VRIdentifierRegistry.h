#pragma once

#include "utils/Identifiers.h"

#include <list>
#include <string>

namespace zarv::data {

// Front of the backup registry's list of this machine's identities. Keeps no
// copy of the list: every query reads the registry again. Creates, joins and
// removes users' backup databases and announces them with vaultringAdded and
// vaultringRemoved. Failures give false or the null identity.
class VRIdentifierRegistry {
public:
    static VRIdentifierRegistry* instance();

    // The identity of the three ids; the null identity when one is null.
    static VRIdentifier makeIdentifier(const VaultRingID& vaultringID, const UserID& userID,
                                       const MachineID& machineID);

    bool isLocalIdentifier(const VRIdentifier& identity);
    bool getIdentifiers(std::list<VRIdentifier>& identifiers);
    bool getEnabledIdentifiers(std::list<VRIdentifier>& identifiers);
    bool getIdentifiersForUser(const UserID& userID, std::list<VRIdentifier>& identifiers);
    // The first registered identity whose text form equals text.
    VRIdentifier findIdentifier(const std::string& text);

    // A new backup database for a pair that is not registered yet, then its
    // registry row; the null identity when the pair is registered already or
    // any step fails.
    VRIdentifier createUserDatabase(const VaultRingID& vaultringID, const UserID& userID,
                                    const std::string& emailAddress);
    // Registers the pair when needed (created tells) and only then creates its
    // database; writes the e-mail address either way.
    VRIdentifier joinUserDatabase(const VaultRingID& vaultringID, const UserID& userID,
                                  const std::string& emailAddress, bool& created);
    // Announces, unregisters and deletes every identity of the pool, in row order.
    bool removeVaultring(const VaultRingID& vaultringID);

    VRIdentifierRegistry(const VRIdentifierRegistry&) = delete;
    VRIdentifierRegistry& operator=(const VRIdentifierRegistry&) = delete;

private:
    VRIdentifierRegistry() = default;
};

} // namespace zarv::data
