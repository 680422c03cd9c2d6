/*
 * Derives the file paths of a pool's databases and manages those files together with their stored
 * keys. A path from the first two functions goes, with a key name, to storageDatabaseKey, which
 * makeStoragePool calls before it builds a pool. An empty path stands for a null id, and
 * removeStorageDatabase accepts it as nothing to do.
 */
#include "datastore/ring/RingDatabaseFiles.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "utils/Logging.h"
#include "utils/SecretStore.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace zarv::data {

const std::string kStorageConnectionName = "storage";

std::string vaultringDatabasePath(const VaultRingID& vaultringID) {
    if (vaultringID.isNull()) {
        return {};
    }
    return dataFolderDatabasePath(vaultringID.toString());
}

std::string metaStoreDatabasePath(const VaultRingID& vaultringID) {
    if (vaultringID.isNull()) {
        return {};
    }
    return dataFolderDatabasePath(vaultringID.toString() + "_meta");
}

std::string storageDatabaseKey(const std::string& path, const std::string& keyName, bool create) {
    if (!create) {
        return keyOfExistingDatabase(kStorageConnectionName, path, keyName,
                                     "database '" + path + "' already exists and is encrypted.");
    }
    if (Poco::File(path).exists()) {
        logTrace("pre-existing database '" + path + "' is going to be deleted and recreated.");
    }
    // Runs before the new key is stored, as a file left from before would be encrypted under
    // another key.
    removeDatabaseFiles(path);
    logTrace("creating database '" + path + "' is being created encrypted.");
    return keyForNewDatabase(kStorageConnectionName, keyName);
}

bool removeStorageDatabase(const std::string& path, const std::string& keyName) {
    if (path.empty() || !Poco::File(path).exists()) {
        return true;
    }
    try {
        // Files go before the key: if their removal throws, the key is kept and a remaining file
        // can still be opened.
        removeDatabaseFiles(path);
        SecretStore(kStorageConnectionName).deleteDatabaseKey(keyName);
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        logTrace("database '" + path + "' could not be deleted.");
        return false;
    }
}

} // namespace zarv::data
