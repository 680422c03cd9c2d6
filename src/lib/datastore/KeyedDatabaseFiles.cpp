/*
 * Pairs database files with their keys and opens them. An existing file keeps its stored key
 * unless the file turns out to be still plain, and a new database has its key in the secret store
 * before the caller gets to use it. Opening for use only reads the store: it never makes a key, so
 * one of the two key functions must have run for that name earlier.
 */
#include "datastore/KeyedDatabaseFiles.h"

#include "datastore/DatabaseFiles.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqlitePageCache.h"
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

namespace {

Poco::Data::Session openWithKey(const std::string& path, const std::string& key) {
    Poco::Data::Session session("SQLite", makeSqliteUri(path, "cache=private"));
    if (!session.isConnected()) {
        throw Poco::Exception("unable to open database");
    }
    // SQLCipher needs the key before the first page is read, so nothing may query the session
    // earlier. An empty key leaves the session without one.
    if (!key.empty()) {
        applyDatabaseKey(session, key);
    }
    keepChangedPagesUntilCommit(session);
    return session;
}

// An encryption interrupted after its key was saved and before the encrypted
// copy replaced the file leaves a plain file that its stored key can't open.
// Only that exact evidence counts: a file without the plain header is never
// taken for plain, whatever error it gives.
bool isInterruptedEncryption(const std::string& path, const std::string& key) {
    if (key.empty() || !hasPlainSqliteHeader(path)) {
        return false;
    }
    try {
        Poco::Data::Session session = openWithKey(path, key);
        int tables = 0;
        // Connecting alone doesn't show whether the key fits. Reading sqlite_master makes SQLite
        // load the first page, which fails under a wrong key; the count itself is not used.
        session << "SELECT COUNT(*) FROM sqlite_master", into(tables), now;
        return false;
    } catch (const Poco::Exception&) {
        return true;
    }
}

} // namespace

std::string keyOfExistingDatabase(const std::string& setName, const std::string& path,
                                  const std::string& keyName, const std::string& foundMessage) {
    std::string key;
    if (SecretStore(setName).getDatabaseKey(keyName, key)) {
        if (!isInterruptedEncryption(path, key)) {
            logTrace(foundMessage);
            return key;
        }
        logTrace("database '" + path + "' is still plain and its stored cipher doesn't open it: "
                 "its encryption was interrupted, encrypting it again.");
    }
    // Reached without a stored key or after an interrupted encryption. In the second case the
    // stored key is given up for a new one, not used again.
    key = newDatabaseKey();
    if (!rekeyDatabase(setName, path, keyName, key, true)) {
        throw Poco::Exception("unable to rekey database");
    }
    return key;
}

std::string keyForNewDatabase(const std::string& setName, const std::string& keyName) {
    std::string key = newDatabaseKey();
    // Stored before it is returned, so that no caller encrypts a file under a key that nobody
    // could look up later.
    if (!SecretStore(setName).setDatabaseKey(keyName, key)) {
        throw Poco::Exception("unable to save DB cipher");
    }
    return key;
}

void removeDatabaseFiles(const std::string& path) {
    // The empty suffix is the database file itself. A "-wal" file left behind could be taken by
    // SQLite as belonging to the next database created at this path.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        Poco::File file(path + suffix);
        if (file.exists()) {
            file.remove();
        }
    }
}

Poco::Data::Session openKeyedDatabase(const std::string& setName, const std::string& path,
                                      const std::string& keyName) {
    std::string key;
    if (!SecretStore(setName).getDatabaseKey(keyName, key)) {
        throw Poco::Exception("unable to get db cipher");
    }
    return openWithKey(path, key);
}

} // namespace zarv::data
