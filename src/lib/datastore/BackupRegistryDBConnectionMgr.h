#pragma once

#include "datastore/RegistryPool.h"
#include "datastore/VRSessionPool.h"

#include <Poco/Data/Session.h>

#include <memory>
#include <mutex>

namespace zarv::data {

// Owner of the backup registry's single pool ("backup_registry.db" in the
// data folder), made once per process at the first request. A failed attempt
// (an exception) is tried again by the next request; an empty data folder is
// not.
class BackupRegistryDBConnectionMgr {
public:
    using Pool = VRSessionPool<backup::RegistrySchemaConfig>;

    static BackupRegistryDBConnectionMgr* instance();

    // Throws Poco::NullPointerException when the registry has no pool.
    Poco::Data::Session getSession();

    BackupRegistryDBConnectionMgr(const BackupRegistryDBConnectionMgr&) = delete;
    BackupRegistryDBConnectionMgr& operator=(const BackupRegistryDBConnectionMgr&) = delete;
    ~BackupRegistryDBConnectionMgr();

private:
    BackupRegistryDBConnectionMgr();

    RegistryPool<backup::RegistrySchemaConfig> registry_;
};

Poco::Data::Session getBackupRegistrySession();

// A session of its own (not pooled) on the backup registry. Throws
// Poco::Exception "unable to get DataPath()" without a data folder.
Poco::Data::Session openBackupRegistryDatabase();

// Schema function of the backup registry.
bool createBackupRegistryTables(Poco::Data::Session& session);

} // namespace zarv::data
