/*
 * Looks up, creates, joins and removes the user catalogs listed in this machine's registry.
 * Lookups and changes go through queryRegistry, which opens a session and lends the query a
 * VaultRingStore for that one call. Creating makes the database before the registry row, while
 * joining claims the row first and takes it back if the database can't be made. Failures come back
 * as false or as a default VRIdentifier, so callers have to test the result.
 */
#include "datastore/VRIdentifierRegistry.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/KeyValueStore.h"
#include "datastore/VaultRingStore.h"
#include "utils/Logging.h"
#include "utils/MachineIdentity.h"
#include "utils/NotificationCenter.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <optional>

namespace zarv::data {

namespace {

using backup::VaultRingStore;

// Folds an exception and a session that isn't connected into the same nullopt, leaving callers one
// condition to test.
std::optional<Poco::Data::Session> registrySession() {
    try {
        Poco::Data::Session session = getBackupRegistrySession();
        if (session.isConnected()) {
            return session;
        }
    } catch (const Poco::Exception&) {
    }
    return std::nullopt;
}

// Runs query on the registry's pool list; false when the registry cannot be had.
template <class Query>
bool queryRegistry(Query query) {
    std::optional<Poco::Data::Session> session = registrySession();
    if (!session) {
        return false;
    }
    // The store is given a pointer into the optional, so the session has to outlive it; being
    // declared first, it is destroyed last.
    VaultRingStore store(&*session);
    return query(store);
}

VRIdentifier localIdentity(const VaultRingID& vaultringID, const UserID& userID) {
    try {
        // getMachineID stays inside the try because it can throw; the result is then the same
        // default identity that makeIdentifier gives for a null ID.
        return VRIdentifierRegistry::makeIdentifier(vaultringID, userID, getMachineID());
    } catch (const Poco::Exception&) {
        return {};
    }
}

BackupDBConnectionMgr* backupManager() {
    BackupDBConnectionMgr* manager = BackupDBConnectionMgr::instance();
    if (!manager) {
        logTrace("Failed to retrieve BackupDBConnectionMgr - unable to create user database");
    }
    return manager;
}

bool createBackupDatabase(BackupDBConnectionMgr& manager, const VRIdentifier& identity) {
    bool created = false;
    try {
        created = manager.createDatabase(identity);
    } catch (const Poco::Exception& e) {
        logException(e);
    }
    // Reached both after a logged exception and after a plain false from createDatabase, so either
    // way the failure line is written.
    if (!created) {
        logTrace("Failed creating backup database");
    }
    return created;
}

// Best effort: an exception is dropped, so a catalog that can't take the address still counts as
// created or joined.
void writeEmailAddress(const VRIdentifier& identity, const std::string& emailAddress) {
    try {
        Poco::Data::Session session = getBackupSession(identity);
        KeyValueStore(&session).setValue("emailAddress", emailAddress, false);
    } catch (const Poco::Exception&) {
    }
}

// False means there was no notification center, and both callers then return a default identity.
bool announceAdded(const VRIdentifier& identity) {
    auto center = getBackupNotificationCenter();
    if (!center) {
        return false;
    }
    center->vaultringAdded(identity);
    return true;
}

} // namespace

VRIdentifierRegistry* VRIdentifierRegistry::instance() {
    // Built on the first call and kept until the program ends; callers share the pointer and must
    // not delete it.
    static VRIdentifierRegistry registry;
    return &registry;
}

VRIdentifier VRIdentifierRegistry::makeIdentifier(const VaultRingID& vaultringID, const UserID& userID,
                                                  const MachineID& machineID) {
    // One null part makes the whole result a default identity, so a partly filled one is never
    // returned from here.
    if (vaultringID.isNull() || userID.isNull() || machineID.isNull()) {
        return {};
    }
    return VRIdentifier(vaultringID, userID, machineID);
}

bool VRIdentifierRegistry::isLocalIdentifier(const VRIdentifier& identity) {
    try {
        // Compared before the registry is opened, so an identity of another machine is refused
        // without a session.
        if (identity.machineID != getMachineID()) {
            return false;
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    bool found = false;
    // The query has to be the left operand: it fills found, which is read only after the query has
    // succeeded.
    return queryRegistry([&](VaultRingStore& store) { return store.hasIdentifier(identity, found); }) && found;
}

bool VRIdentifierRegistry::getIdentifiers(std::list<VRIdentifier>& identifiers) {
    // When the registry can't be opened the lambda never runs, so the caller's list is left as it
    // was. The two list methods below behave the same way.
    return queryRegistry([&](VaultRingStore& store) { return store.getIdentifiers(identifiers); });
}

bool VRIdentifierRegistry::getEnabledIdentifiers(std::list<VRIdentifier>& identifiers) {
    return queryRegistry([&](VaultRingStore& store) { return store.getEnabledIdentifiers(identifiers); });
}

bool VRIdentifierRegistry::getIdentifiersForUser(const UserID& userID, std::list<VRIdentifier>& identifiers) {
    return queryRegistry([&](VaultRingStore& store) { return store.getIdentifiersForUser(userID, identifiers); });
}

VRIdentifier VRIdentifierRegistry::findIdentifier(const std::string& text) {
    std::list<VRIdentifier> identifiers;
    if (getIdentifiers(identifiers)) {
        for (const VRIdentifier& identity : identifiers) {
            // Exact, case-sensitive comparison with the text form; the first match wins. An
            // unreadable registry and an unknown text give the same default identity.
            if (identity.toString() == text) {
                return identity;
            }
        }
    }
    return {};
}

VRIdentifier VRIdentifierRegistry::createUserDatabase(const VaultRingID& vaultringID, const UserID& userID,
                                                      const std::string& emailAddress) {
    BackupDBConnectionMgr* manager = backupManager();
    // Checked before the registry is touched, so without a manager neither a row nor a database is
    // made.
    if (!manager) {
        return {};
    }
    VRIdentifier registered;
    // The return value is ignored because registered carries the outcome: it stays default unless
    // every step, the announcement included, succeeds.
    queryRegistry([&](VaultRingStore& store) {
        const VRIdentifier identity = localIdentity(vaultringID, userID);
        // An existing user's catalog is never recreated.
        bool known = true;
        // known starts as true and a failed lookup also stops here, so creation goes ahead only on
        // a definite answer that the user is absent.
        if (!store.hasIdentifier(identity, known) || known) {
            return false;
        }
        // Done before addIdentifier, so a failed creation leaves no row behind and a later call
        // isn't turned away as already known.
        if (!createBackupDatabase(*manager, identity)) {
            return false;
        }
        writeEmailAddress(identity, emailAddress);
        VRIdentifier added;
        // The row is read back after the insert, and that stored identity, not the one computed
        // above, is announced and returned.
        if (!store.addIdentifier(vaultringID, userID) || !store.getIdentifier(vaultringID, userID, added)) {
            return false;
        }
        if (announceAdded(added)) {
            registered = added;
        }
        return true;
    });
    return registered;
}

VRIdentifier VRIdentifierRegistry::joinUserDatabase(const VaultRingID& vaultringID, const UserID& userID,
                                                    const std::string& emailAddress, bool& created) {
    // Cleared first, so a registry that can't be opened reports false.
    created = false;
    VRIdentifier joined;
    queryRegistry([&](VaultRingStore& store) {
        VRIdentifier registered;
        // Inserts the row only if it is missing and says so through created, so joining an
        // existing user goes through as well.
        if (!store.ensureIdentifier(vaultringID, userID, created) ||
            !store.getIdentifier(vaultringID, userID, registered)) {
            return false;
        }
        // An existing row skips this block: no database is made, nothing is announced, and the
        // manager isn't needed.
        if (created) {
            BackupDBConnectionMgr* manager = backupManager();
            if (!manager || !createBackupDatabase(*manager, registered)) {
                // Forget the new row so that a later join tries again.
                store.deleteIdentifier(VRIdentifier(vaultringID, userID, MachineID()));
                return false;
            }
            if (!announceAdded(registered)) {
                return false;
            }
        }
        // Runs for existing users too, so each successful join writes the address given this time.
        writeEmailAddress(registered, emailAddress);
        joined = registered;
        return true;
    });
    return joined;
}

bool VRIdentifierRegistry::removeVaultring(const VaultRingID& vaultringID) {
    // Fetched before anything is deleted, so without a center the registry and databases stay
    // untouched.
    auto center = getBackupNotificationCenter();
    if (!center) {
        return false;
    }
    return queryRegistry([&](VaultRingStore& store) {
        std::list<VRIdentifier> identities;
        if (!store.getIdentifiersForVaultring(vaultringID, identities)) {
            return false;
        }
        // Stops at the first row that can't be deleted. With three identities and a failure on the
        // second, the first has been processed, the second has been announced but keeps its
        // database, and the third is untouched.
        for (const VRIdentifier& identity : identities) {
            center->vaultringRemoved(identity);
            if (!store.deleteIdentifier(identity)) {
                return false;
            }
            // Comes after the row is deleted, so a row that could not be removed still has its
            // database.
            BackupDBConnectionMgr::instance()->deleteDatabase(identity);
        }
        return true;
    });
}

} // namespace zarv::data
