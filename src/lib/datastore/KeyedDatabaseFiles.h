#pragma once

#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// Set name of the secret-store objects of the backup databases and the backup registry.
extern const std::string kBackupConnectionName; // "backup"

// 40 hex characters from 20 random bytes.
std::string newDatabaseKey();

// The key of an existing database file: its stored key (then logs
// foundMessage), or else a new key under which the file is encrypted in place
// and which is stored. A plain file whose stored key doesn't open it (an
// encryption cut short by a crash) is encrypted again the same way.
// Throws Poco::Exception "unable to rekey database".
std::string keyOfExistingDatabase(const std::string& setName, const std::string& path,
                                  const std::string& keyName, const std::string& foundMessage);

// A new key, stored under keyName. Throws Poco::Exception "unable to save DB cipher".
std::string keyForNewDatabase(const std::string& setName, const std::string& keyName);

// Removes the database file with its "-wal" and "-shm" companions (those that
// exist). Throws the file system's Poco exception when one cannot be removed.
void removeDatabaseFiles(const std::string& path);

// A session of its own (not pooled, private cache) on a keyed database:
// Poco::Exception "unable to get db cipher" when its key is not stored,
// "unable to open database" when it cannot be opened.
Poco::Data::Session openKeyedDatabase(const std::string& setName, const std::string& path,
                                      const std::string& keyName);

} // namespace zarv::data
