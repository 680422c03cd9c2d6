/*
 * Hands out sessions on storage node databases from a map of pools that fills on demand.
 * getSession finds or makes the node's pool, and deletion detaches that pool before the files and
 * key go. The free functions forward to the single manager, except openDataStorageDatabase, which
 * uses neither the map nor the lock.
 */
#include "datastore/ring/DataStorageDBConnectionMgr.h"

#include "datastore/AlertHook.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/SessionPoolRemoval.h"
#include "datastore/ring/RingDatabaseFiles.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace zarv::data {

DataStorageDBConnectionMgr* DataStorageDBConnectionMgr::instance() {
    // Never destroyed: its pools are closed by the pools' exit hook.
    static DataStorageDBConnectionMgr* const manager = new DataStorageDBConnectionMgr;
    return manager;
}

Poco::Data::Session DataStorageDBConnectionMgr::getSession(const VaultRingID& vaultringID, const StorageNode& node,
                                                           bool create) {
    // Held through pool->get() too, so opening and preparing a new connection for one node blocks
    // callers for the others.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (node.storageNodeGUID.empty()) {
        throw Poco::InvalidArgumentException("Invalid storageNodeGUID");
    }
    auto found = pools_.find(node.storageNodeGUID);
    // For a known GUID the existing pool is used, and the path in node and the create flag are not
    // looked at.
    PoolPtr pool = found != pools_.end() ? found->second : createSessionPool(vaultringID, node, create);
    if (!pool) {
        throw Poco::NullPointerException();
    }
    // Stored before get(): if preparing the connection throws, the pool stays in the map and the
    // next call tries again with it.
    pools_[node.storageNodeGUID] = pool;
    Poco::Data::Session session = pool->get();
    closePoolAtExit(pool);
    return session;
}

// Takes no lock and does not touch pools_; getSession stores the result.
DataStorageDBConnectionMgr::PoolPtr DataStorageDBConnectionMgr::createSessionPool(const VaultRingID& vaultringID,
                                                                                  const StorageNode& node,
                                                                                  bool create) {
    const std::string& path = node.databaseFilePath;
    if (path.empty()) {
        throw Poco::InvalidArgumentException("Invalid database path");
    }
    // Only an existing database is expected to have its file already. The alert has to be posted
    // before the throw, which ends the call.
    if (!create && !Poco::File(path).exists()) {
        postAlert(vaultringID, "", "", "missing sn " + path, kStorageNodeAlert,
                  "A Storage Node's database could not be found; expected at %s", path.c_str());
        throw Poco::InvalidArgumentException("DataStorageDBConnectionMgr::createSessionPool, database file not found");
    }
    return makeStoragePool<DataStorageSchemaConfig>(path, node.storageNodeGUID, create);
}

bool DataStorageDBConnectionMgr::detachPool(const StorageNode& node) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (detachSessionPool(pools_, node.storageNodeGUID) == PoolRemoval::StillInUse) {
        logTrace("database '" + node.databaseFilePath + "' is still in use and was not deleted.");
        return false;
    }
    return true;
}

bool DataStorageDBConnectionMgr::deleteDatabase(const StorageNode& node) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The files are removed only after the pool is detached. Holding the lock over both steps
    // keeps getSession from making a new pool on the file in between, and detachPool can take it
    // again because it is recursive.
    return detachPool(node) && removeStorageDatabase(node.databaseFilePath, node.storageNodeGUID);
}

Poco::Data::Session getDataStorageSession(const VaultRingID& vaultringID, const StorageNode& node, bool create) {
    return DataStorageDBConnectionMgr::instance()->getSession(vaultringID, node, create);
}

bool deleteDataStorageDatabase(const StorageNode& node) {
    return DataStorageDBConnectionMgr::instance()->deleteDatabase(node);
}

// The session belongs to no pool in the map, so its holder decides how long the database stays
// open through it.
Poco::Data::Session openDataStorageDatabase(const StorageNode& node) {
    if (node.databaseFilePath.empty()) {
        throw Poco::InvalidArgumentException("Invalid database path");
    }
    return openKeyedDatabase(kStorageConnectionName, node.databaseFilePath, node.storageNodeGUID);
}

} // namespace zarv::data
