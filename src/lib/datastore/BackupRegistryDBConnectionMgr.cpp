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

std::string registryPath() {
    return dataFolderDatabasePath(kRegistryName);
}

} // namespace

BackupRegistryDBConnectionMgr* BackupRegistryDBConnectionMgr::instance() {
    // Never destroyed, like the backup manager: its pool is closed at exit.
    static BackupRegistryDBConnectionMgr* const manager = new BackupRegistryDBConnectionMgr;
    return manager;
}

void BackupRegistryDBConnectionMgr::closePoolAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit([] {
            BackupRegistryDBConnectionMgr* manager = instance();
            std::lock_guard<std::mutex> lock(manager->onceLock_);
            if (manager->pool_) {
                manager->pool_->shutdown();
            }
        });
    });
}

BackupRegistryDBConnectionMgr::~BackupRegistryDBConnectionMgr() = default;

Poco::Data::Session BackupRegistryDBConnectionMgr::getSession() {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard<std::mutex> lock(onceLock_);
        if (!attempted_) {
            pool_ = makePool();
            attempted_ = true;
        }
        pool = pool_;
    }
    if (!pool) {
        throw Poco::NullPointerException();
    }
    Poco::Data::Session session = pool->get();
    closePoolAtExit();
    return session;
}

std::shared_ptr<BackupRegistryDBConnectionMgr::Pool> BackupRegistryDBConnectionMgr::makePool() {
    const std::string path = registryPath();
    if (path.empty()) {
        return nullptr;
    }
    std::string key;
    if (Poco::File(path).exists()) {
        key = keyOfExistingDatabase(kBackupConnectionName, path, kRegistryName,
                                    "database '" + path + "' is already encrypted.");
    } else {
        logTrace("database '" + path + "' doesn't exist, creating encrypted.");
        removeDatabaseFiles(path);
        key = keyForNewDatabase(kBackupConnectionName, kRegistryName);
    }
    return std::make_shared<Pool>(path, key);
}

Poco::Data::Session getBackupRegistrySession() { return BackupRegistryDBConnectionMgr::instance()->getSession(); }

Poco::Data::Session openBackupRegistryDatabase() {
    const std::string path = registryPath();
    if (path.empty()) {
        throw Poco::Exception("unable to get DataPath()");
    }
    return openKeyedDatabase(kBackupConnectionName, path, kRegistryName);
}

bool createBackupRegistryTables(Poco::Data::Session& session) {
    if (!createSchemaVersionTable(session)) {
        return false;
    }
    return backup::VaultRingStore(&session).initialize();
}

} // namespace zarv::data
