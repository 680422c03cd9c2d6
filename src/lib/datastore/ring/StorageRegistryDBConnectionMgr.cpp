/*
 * Gives sessions on the storage registry in two ways: pooled, from a single manager that the first
 * call creates, or opened directly for the caller alone; both pass the same connection and
 * registry names, so they reach the same database.
 */
#include "datastore/ring/StorageRegistryDBConnectionMgr.h"

#include "datastore/ring/RingDatabaseFiles.h"

namespace zarv::data {

namespace {
const std::string kRegistryName = "registry";
}

StorageRegistryDBConnectionMgr* StorageRegistryDBConnectionMgr::instance() {
    // Never destroyed: its pool is closed by the pools' exit hook.
    static StorageRegistryDBConnectionMgr* const manager = new StorageRegistryDBConnectionMgr;
    // Initialisation of a local static is thread-safe, so concurrent first calls still share one
    // manager.
    return manager;
}

StorageRegistryDBConnectionMgr::StorageRegistryDBConnectionMgr() : registry_(kStorageConnectionName, kRegistryName) {}

Poco::Data::Session StorageRegistryDBConnectionMgr::getSession() { return registry_.getSession(); }

Poco::Data::Session getStorageRegistrySession() { return StorageRegistryDBConnectionMgr::instance()->getSession(); }

Poco::Data::Session openStorageRegistryDatabase() { return openRegistryDatabase(kStorageConnectionName, kRegistryName); }

} // namespace zarv::data
