#pragma once

#include "datastore/RegistryPool.h"
#include "datastore/VRSessionPool.h"

#include <Poco/Data/Session.h>

namespace zarv::data {

// Owner of the storage registry's single pool ("registry.db" in the data
// folder, key "registry" in the set "storage"), made once per process as the
// backup registry's is.
class StorageRegistryDBConnectionMgr {
public:
    static StorageRegistryDBConnectionMgr* instance();

    // Throws Poco::NullPointerException when the registry has no pool.
    Poco::Data::Session getSession();

    StorageRegistryDBConnectionMgr(const StorageRegistryDBConnectionMgr&) = delete;
    StorageRegistryDBConnectionMgr& operator=(const StorageRegistryDBConnectionMgr&) = delete;

private:
    StorageRegistryDBConnectionMgr();

    RegistryPool<storage::RegistrySchemaConfig> registry_;
};

Poco::Data::Session getStorageRegistrySession();

// A session of its own (not pooled) on the storage registry. Throws
// Poco::Exception "unable to get DataPath()" without a data folder.
Poco::Data::Session openStorageRegistryDatabase();

} // namespace zarv::data
