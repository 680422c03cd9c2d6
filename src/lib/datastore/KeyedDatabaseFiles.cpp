#include "datastore/KeyedDatabaseFiles.h"

#include "datastore/DatabaseFiles.h"
#include "sqliteutils/SqlCipher.h"
#include "utils/CryptoUtils.h"
#include "utils/Logging.h"
#include "utils/SecretStore.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kBackupConnectionName = "backup";

std::string newDatabaseKey() { return randomHexString(20); }

std::string keyOfExistingDatabase(const std::string& setName, const std::string& path,
                                  const std::string& keyName, const std::string& foundMessage) {
    std::string key;
    if (SecretStore(setName).getDatabaseKey(keyName, key)) {
        logTrace(foundMessage);
        return key;
    }
    key = newDatabaseKey();
    if (!rekeyDatabase(setName, path, keyName, key, true)) {
        throw Poco::Exception("unable to rekey database");
    }
    return key;
}

std::string keyForNewDatabase(const std::string& setName, const std::string& keyName) {
    std::string key = newDatabaseKey();
    if (!SecretStore(setName).setDatabaseKey(keyName, key)) {
        throw Poco::Exception("unable to save DB cipher");
    }
    return key;
}

void removeDatabaseFiles(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        Poco::File file(path + suffix);
        if (file.exists()) {
            file.remove();
        }
    }
}

Poco::Data::Session openKeyedDatabase(const std::string& setName, const std::string& path,
                                      const std::string& keyName) {
    const std::string uri = makeSqliteUri(path, "cache=private");
    std::string key;
    if (!SecretStore(setName).getDatabaseKey(keyName, key)) {
        throw Poco::Exception("unable to get db cipher");
    }
    Poco::Data::Session session("SQLite", uri);
    if (!session.isConnected()) {
        throw Poco::Exception("unable to open database");
    }
    if (!key.empty()) {
        applyDatabaseKey(session, key);
    }
    return session;
}

} // namespace zarv::data
