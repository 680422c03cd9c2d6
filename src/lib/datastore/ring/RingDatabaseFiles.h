#pragma once

#include "datastore/VRSessionPool.h"
#include "utils/Identifiers.h"

#include <memory>
#include <string>

namespace zarv::data {

// Secret-store set of the keys of ring, node and storage-registry databases.
extern const std::string kStorageConnectionName; // "storage"

// Data folder + pool id text + ".db"; empty for the null id or without a data folder.
std::string vaultringDatabasePath(const VaultRingID& vaultringID);
// The same with "_meta" after the pool id: the pool's metadata node's database.
std::string metaStoreDatabasePath(const VaultRingID& vaultringID);

// The key of a ring or node database's pool. create: any file there is
// deleted and a new key stored ("unable to save DB cipher"); otherwise the
// stored key, or the file encrypted in place under a new stored key
// ("unable to rekey database").
std::string storageDatabaseKey(const std::string& path, const std::string& keyName, bool create);

template <class Config>
std::shared_ptr<VRSessionPool<Config>> makeStoragePool(const std::string& path, const std::string& keyName,
                                                       bool create) {
    return std::make_shared<VRSessionPool<Config>>(path, storageDatabaseKey(path, keyName, create));
}

// Removes an existing database's file, "-wal", "-shm" and stored key; a
// failure is logged and gives false. A missing file leaves the key.
bool removeStorageDatabase(const std::string& path, const std::string& keyName);

} // namespace zarv::data
