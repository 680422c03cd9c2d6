#include "datastore/BackupRegistryDBConnectionMgr.h"

#include "datastore/BaseStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/VaultRingStore.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace zarv::data {

namespace {

const std::string kRegistryName = "backup_registry";

std::string registryPath() {
    const std::string dataFolder = getDataPath();
    if (dataFolder.empty()) {
        return {};
    }
    std::string name = kRegistryName;
    appendExtension(name, "db");
    std::string path;
    joinPath(path, dataFolder, name);
    return path;
}

} // namespace

BackupRegistryDBConnectionMgr* BackupRegistryDBConnectionMgr::instance() {
    static BackupRegistryDBConnectionMgr manager;
    return &manager;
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
    return pool->get();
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
