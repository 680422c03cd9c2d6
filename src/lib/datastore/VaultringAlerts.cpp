/*
 * Fans one alert out to the backup databases of this machine's identities. Both public functions
 * share one loop and differ only in whether a pool filters it. Once installed in AlertHook, they
 * are reached through the hook, so code that posts alerts needs no direct call to them.
 */
#include "datastore/VaultringAlerts.h"

#include "datastore/AlertHook.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/VRIdentifierRegistry.h"

#include <Poco/Data/Session.h>

#include <list>
#include <optional>

namespace zarv {

namespace {

// An empty pool means no filter. The identity list is read before any alert is stored, so a false
// result means that nothing was written.
bool addAlertForIdentities(const std::optional<VaultRingID>& pool, const std::string& link,
                           const std::string& linkDescription, const std::string& key, data::AlertType type,
                           const std::string& message)
{
    data::VRIdentifierRegistry* registry = data::VRIdentifierRegistry::instance();
    std::list<VRIdentifier> identities;
    if (!registry || !registry->getIdentifiers(identities))
        return false;
    for (const VRIdentifier& identity : identities) {
        if (pool && identity.vaultringID != *pool)
            continue;
        // An identity whose catalog is gone keeps the others from nothing.
        std::optional<Poco::Data::Session> session = data::backupSessionIfAny(identity);
        // No session means there is no catalog to write to, so the loop goes on with the next
        // identity.
        if (!session)
            continue;
        // Its failure stays in the store's last error.
        data::BackupAlertStore(&*session).addAlert(link, linkDescription, key, type, "%s", message.c_str());
    }
    // True also when no identity matched, for example for a pool without a local identity.
    return true;
}

} // namespace

bool addVaultringAlert(const VaultRingID& pool, const std::string& link, const std::string& linkDescription,
                       const std::string& key, data::AlertType type, const std::string& message)
{
    return addAlertForIdentities(pool, link, linkDescription, key, type, message);
}

bool addAlertForAllVaultrings(const std::string& link, const std::string& linkDescription, const std::string& key,
                              data::AlertType type, const std::string& message)
{
    return addAlertForIdentities(std::nullopt, link, linkDescription, key, type, message);
}

void installVaultringAlertCallbacks()
{
    AlertHook* hook = AlertHook::instance();
    hook->setAllVaultringsCallback(addAlertForAllVaultrings);
    hook->setVaultringCallback(addVaultringAlert);
}

} // namespace zarv
