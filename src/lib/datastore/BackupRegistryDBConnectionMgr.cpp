/*
 * Gives access to the backup registry database, either through one pool shared by the whole
 * process or through a separate session, and creates its tables. Pooled requests go through
 * instance() to its registry_ member. openBackupRegistryDatabase() goes around that pool but uses
 * the same connection and registry names.
 */
#include "datastore/BackupRegistryDBConnectionMgr.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BaseStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/VaultRingStore.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstdlib>

namespace zarv::data {

namespace {

const std::string kRegistryName = "backup_registry";

} // namespace

// C++ initialises a function-local static once even when several threads arrive together, so
// concurrent first callers get the same manager.
BackupRegistryDBConnectionMgr* BackupRegistryDBConnectionMgr::instance() {
    // Never destroyed, like the backup manager: its pool is closed at exit.
    static BackupRegistryDBConnectionMgr* const manager = new BackupRegistryDBConnectionMgr;
    return manager;
}

BackupRegistryDBConnectionMgr::BackupRegistryDBConnectionMgr() : registry_(kBackupConnectionName, kRegistryName) {}

BackupRegistryDBConnectionMgr::~BackupRegistryDBConnectionMgr() = default;

Poco::Data::Session BackupRegistryDBConnectionMgr::getSession() { return registry_.getSession(); }

Poco::Data::Session getBackupRegistrySession() { return BackupRegistryDBConnectionMgr::instance()->getSession(); }

Poco::Data::Session openBackupRegistryDatabase() { return openRegistryDatabase(kBackupConnectionName, kRegistryName); }

bool createBackupRegistryTables(Poco::Data::Session& session) {
    // The version table must exist before a store compares its schema versions.
    if (!createSchemaVersionTable(session)) {
        return false;
    }
    return backup::VaultRingStore(&session).initialize();
}

} // namespace zarv::data
