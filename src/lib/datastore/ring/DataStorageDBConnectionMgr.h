#pragma once

#include "datastore/VRSessionPool.h"
#include "ui_api/json/StorageNode.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarv::data {

// Owner of one session pool per storage node's data database (keyed by the
// node GUID, its key stored under the GUID). One recursive lock covers
// look-ups, pool making and deletions. Taken after the ring manager's lock,
// never while holding the backup manager's (a missing file posts an alert).
class DataStorageDBConnectionMgr {
public:
    using Pool = VRSessionPool<DataStorageSchemaConfig>;
    using PoolPtr = std::shared_ptr<Pool>;

    static DataStorageDBConnectionMgr* instance();

    // A session of the node's pool, made first when there is none (create:
    // a new, empty database). Throws Poco::InvalidArgumentException "Invalid
    // storageNodeGUID" / "Invalid database path" / "DataStorageDBConnectionMgr::
    // createSessionPool, database file not found" (after the alert "missing sn
    // <path>").
    Poco::Data::Session getSession(const VaultRingID& vaultringID, const StorageNode& node, bool create);
    PoolPtr createSessionPool(const VaultRingID& vaultringID, const StorageNode& node, bool create);
    // Closes the node's pool once its sessions are back; false (logged, pool
    // kept) when one stays in use.
    bool detachPool(const StorageNode& node);
    // Closes the node's pool and removes its files and key; a session still
    // in use keeps everything (logged). False unless all of them went.
    bool deleteDatabase(const StorageNode& node);

    DataStorageDBConnectionMgr(const DataStorageDBConnectionMgr&) = delete;
    DataStorageDBConnectionMgr& operator=(const DataStorageDBConnectionMgr&) = delete;

private:
    DataStorageDBConnectionMgr() = default;

    std::recursive_mutex lock_;
    std::map<std::string, PoolPtr> pools_;
};

Poco::Data::Session getDataStorageSession(const VaultRingID& vaultringID, const StorageNode& node, bool create);
bool deleteDataStorageDatabase(const StorageNode& node);

// A session of its own (not pooled) on the node's database. Throws
// Poco::InvalidArgumentException "Invalid database path", Poco::Exception
// "unable to get db cipher" / "unable to open database".
Poco::Data::Session openDataStorageDatabase(const StorageNode& node);

} // namespace zarv::data
