#include "datastore/ring/P2PDHTDBConnectionMgr.h"

#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/SessionPoolRemoval.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/RingDatabaseFiles.h"
#include "datastore/ring/StorageNodeStore.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace zarv::data {

P2PDHTDBConnectionMgr* P2PDHTDBConnectionMgr::instance() {
    // Never destroyed: its pools are closed by the pools' exit hook.
    static P2PDHTDBConnectionMgr* const manager = new P2PDHTDBConnectionMgr;
    return manager;
}

Poco::Data::Session P2PDHTDBConnectionMgr::getSession(const VaultRingID& vaultringID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = pools_.find(vaultringID);
    PoolPtr pool = found != pools_.end() ? found->second : createSessionPool(vaultringID, false);
    if (!pool) {
        throw Poco::NullPointerException();
    }
    pools_[vaultringID] = pool;
    Poco::Data::Session session = pool->get();
    closePoolAtExit(pool);
    return session;
}

P2PDHTDBConnectionMgr::PoolPtr P2PDHTDBConnectionMgr::createSessionPool(const VaultRingID& vaultringID, bool create) {
    const std::string path = vaultringDatabasePath(vaultringID);
    if (path.empty() || (!create && !Poco::File(path).exists())) {
        return nullptr;
    }
    return makeStoragePool<P2PDHTSchemaConfig>(path, vaultringID.toString(), create);
}

bool P2PDHTDBConnectionMgr::createDatabase(const VaultRingID& vaultringID, const VaultRingID& recorded) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!deleteDatabase(vaultringID)) {
        return false;
    }
    PoolPtr pool = createSessionPool(vaultringID, true);
    if (!pool) {
        throw Poco::NullPointerException();
    }
    const bool written =
        writeNewDatabase(*pool, vaultringDatabasePath(vaultringID), [&](Poco::Data::Session& session) {
            closePoolAtExit(pool);
            return saveVaultringMachine(recorded, session);
        });
    if (written) {
        pools_[vaultringID] = pool;
    }
    return written;
}

bool P2PDHTDBConnectionMgr::deleteDatabase(const VaultRingID& vaultringID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return detachRingPool(vaultringID) && removeStorageDatabase(vaultringDatabasePath(vaultringID), vaultringID.toString());
}

bool P2PDHTDBConnectionMgr::detachRingPool(const VaultRingID& vaultringID) {
    if (detachSessionPool(pools_, vaultringID) == PoolRemoval::StillInUse) {
        logTrace("database '" + vaultringDatabasePath(vaultringID) + "' is still in use and was not deleted.");
        return false;
    }
    return true;
}

bool P2PDHTDBConnectionMgr::deleteVaultringDatabases(const VaultRingID& vaultringID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    StorageNodeList nodes;
    {
        Poco::Data::Session session = getSession(vaultringID);
        StorageNodeStore(&session).getLocalStorageNodes(nodes);
    }
    // A ring session still in use refuses the whole removal before any file goes.
    if (!detachRingPool(vaultringID)) {
        return false;
    }
    for (const StorageNode& node : nodes) {
        DataStorageDBConnectionMgr::instance()->deleteDatabase(node);
    }
    return deleteDatabase(vaultringID);
}

Poco::Data::Session getP2PDHTSession(const VaultRingID& vaultringID) {
    return P2PDHTDBConnectionMgr::instance()->getSession(vaultringID);
}

Poco::Data::Session openVaultringDatabase(const VaultRingID& vaultringID) {
    const std::string path = vaultringDatabasePath(vaultringID);
    if (path.empty()) {
        throw Poco::Exception("no such database");
    }
    return openKeyedDatabase(kStorageConnectionName, path, vaultringID.toString());
}

} // namespace zarv::data
