/*
 * Settles the path and key of a registry before its pool is built, and opens separate sessions
 * that count on a key already being in the secret store.
 */
#include "datastore/RegistryPool.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "utils/Logging.h"

#include <Poco/File.h>

namespace zarv::data {

bool prepareRegistryDatabase(const std::string& setName, const std::string& name, std::string& path,
                             std::string& key) {
    path = dataFolderDatabasePath(name);
    if (path.empty()) {
        return false;
    }
    if (Poco::File(path).exists()) {
        key = keyOfExistingDatabase(setName, path, name, "database '" + path + "' is already encrypted.");
        return true;
    }
    logTrace("database '" + path + "' doesn't exist, creating encrypted.");
    // The database file itself is missing here, so this clears "-wal" and "-shm" files left by an
    // earlier one before a new database takes the path.
    removeDatabaseFiles(path);
    key = keyForNewDatabase(setName, name);
    return true;
}

Poco::Data::Session openRegistryDatabase(const std::string& setName, const std::string& name) {
    const std::string path = dataFolderDatabasePath(name);
    if (path.empty()) {
        throw Poco::Exception("unable to get DataPath()");
    }
    return openKeyedDatabase(setName, path, name);
}

} // namespace zarv::data
