/*
 * Hands out pooled sessions on each pool's ring database and creates or removes that database
 * together with the node databases it lists. Session pools are made on first request and kept in a
 * map under one lock, which is recursive because the public methods call each other while holding
 * it. Removal detaches the session pools first and deletes files afterwards, with the ring file
 * last, because it holds the list of nodes.
 */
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
    // Passing false means a missing file gives a null pool instead of a new, empty database.
    PoolPtr pool = found != pools_.end() ? found->second : createSessionPool(vaultringID, false);
    if (!pool) {
        throw Poco::NullPointerException();
    }
    pools_[vaultringID] = pool;
    Poco::Data::Session session = pool->get();
    closePoolAtExit(pool);
    return session;
}

// Takes no lock and doesn't add the pool to pools_; both callers here hold the lock and store the
// result themselves.
P2PDHTDBConnectionMgr::PoolPtr P2PDHTDBConnectionMgr::createSessionPool(const VaultRingID& vaultringID, bool create) {
    const std::string path = vaultringDatabasePath(vaultringID);
    if (path.empty() || (!create && !Poco::File(path).exists())) {
        return nullptr;
    }
    return makeStoragePool<P2PDHTSchemaConfig>(path, vaultringID.toString(), create);
}

// `vaultringID` names the file and its key, while `recorded` is the id written into the first
// rows. An existing ring is removed through its node list; without one, deleteDatabase still
// clears a remaining pool and key.
bool P2PDHTDBConnectionMgr::createDatabase(const VaultRingID& vaultringID, const VaultRingID& recorded) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The node databases of a ring that is replaced would stay with no record.
    const std::string path = vaultringDatabasePath(vaultringID);
    const bool ringExists = !path.empty() && Poco::File(path).exists();
    if (!(ringExists ? deleteVaultringDatabases(vaultringID) : deleteDatabase(vaultringID))) {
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
    // Entered in the map only after the first rows are written, so a failed creation adds no pool
    // for getSession to find.
    if (written) {
        pools_[vaultringID] = pool;
    }
    return written;
}

bool P2PDHTDBConnectionMgr::deleteDatabase(const VaultRingID& vaultringID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return detachRingPool(vaultringID) && removeStorageDatabase(vaultringDatabasePath(vaultringID), vaultringID.toString());
}

// Any result but StillInUse counts as detached.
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
    // The session lives only in this block: it has to be released before detachRingPool below,
    // which would otherwise find the ring in use by this very function.
    try {
        Poco::Data::Session session = getSession(vaultringID);
        StorageNodeStore store(&session);
        if (!store.getLocalStorageNodes(nodes)) {
            logTrace("unable to read the storage nodes of " + vaultringID.toString() + " - " + store.getLastError());
            return false;
        }
    } catch (const Poco::Exception& e) {
        logException(e);
        return false;
    }
    // A session of the ring or of any node in use refuses the whole removal
    // before any file goes.
    if (!detachRingPool(vaultringID)) {
        return false;
    }
    auto* nodeManager = DataStorageDBConnectionMgr::instance();
    // A separate pass before any deletion: if the third node is in use, the files of the first two
    // are still there.
    for (const StorageNode& node : nodes) {
        if (!nodeManager->detachPool(node)) {
            return false;
        }
    }
    bool removedAll = true;
    for (const StorageNode& node : nodes) {
        // The call stands left of && so that it runs for every node. If the second of three fails,
        // the third is still tried, and the false result then keeps the ring database.
        removedAll = nodeManager->deleteDatabase(node) && removedAll;
    }
    // The ring database is the only record of a node database that stays.
    return removedAll && deleteDatabase(vaultringID);
}

Poco::Data::Session getP2PDHTSession(const VaultRingID& vaultringID) {
    return P2PDHTDBConnectionMgr::instance()->getSession(vaultringID);
}

// Bypasses the manager's lock and map, so the session belongs to the caller alone.
Poco::Data::Session openVaultringDatabase(const VaultRingID& vaultringID) {
    const std::string path = vaultringDatabasePath(vaultringID);
    if (path.empty()) {
        throw Poco::Exception("no such database");
    }
    return openKeyedDatabase(kStorageConnectionName, path, vaultringID.toString());
}

} // namespace zarv::data
