#pragma once

#include "sqliteutils/StatementCache.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/SessionPool.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zarv::data {

// Schema functions of the five kinds of database: bring every table to the
// version the code expects; false on failure.
bool createBackupTables(Poco::Data::Session& session);
bool createP2PDHTTables(Poco::Data::Session& session);
bool createDataStorageTables(Poco::Data::Session& session);
bool createBackupRegistryTables(Poco::Data::Session& session);
namespace storage {
bool createStorageRegistryTables(Poco::Data::Session& session);
}

// Database configurations: each names the schema function its pool runs on
// its first connection.
struct BackupSchemaConfig {
    static bool createTables(Poco::Data::Session& s) { return createBackupTables(s); }
};
struct P2PDHTSchemaConfig {
    static bool createTables(Poco::Data::Session& s) { return createP2PDHTTables(s); }
};
struct DataStorageSchemaConfig {
    static bool createTables(Poco::Data::Session& s) { return createDataStorageTables(s); }
};
namespace backup {
struct RegistrySchemaConfig {
    static bool createTables(Poco::Data::Session& s) { return createBackupRegistryTables(s); }
};
}
namespace storage {
struct RegistrySchemaConfig {
    static bool createTables(Poco::Data::Session& s) { return createStorageRegistryTables(s); }
};
}

// Session pool over one database file (0 to 64 connections, closed after 30 s
// idle) that prepares every new connection before handing it out:
//   1. "PRAGMA hexkey" with the key and the cipher page size (none for an
//      empty key; an invalid key throws);
//   2. the SQL trace and profile logs when "sqlTracing" is set;
//   3. first connection only (until it succeeds): "PRAGMA journal_mode=WAL", the
//      schema function (on false the connection is closed and handed out closed,
//      so its first statement fails), "ANALYZE";
//   4. the busy handler with the retry budget (installed before step 3; every
//      transaction a PocoTransactionHelper begins is IMMEDIATE);
//   5. "PRAGMA synchronous = 0", the page cache size, and no spill of a
//      transaction's changed pages before its commit.
// Connections use private page caches (never SQLite's shared cache).
// A connection's cached statements go with it when the pool closes it.
// Take sessions with get(); a session goes back when its last copy ends.
class PreparedSessionPool : public Poco::Data::SessionPool {
public:
    PreparedSessionPool(const std::string& path, const std::string& key);
    ~PreparedSessionPool() override;

    const std::string& path() const { return _path; }
    bool isSchemaReady() const { return _schemaReady; }
    // Milliseconds since construction, restarted when the schema became ready.
    std::uint32_t ageMilliseconds() const;

protected:
    void customizeSession(Poco::Data::Session& session) override;
    virtual bool createTables(Poco::Data::Session& session) = 0;

private:
    std::string _path;
    std::atomic<bool> _schemaReady{false};
    std::string _key;
    mutable std::mutex _ageMutex;
    AbsTime _age;
};

template <class Config>
class VRSessionPool : public PreparedSessionPool {
public:
    VRSessionPool(const std::string& path, const std::string& key) : PreparedSessionPool(path, key) {}

protected:
    bool createTables(Poco::Data::Session& session) override { return Config::createTables(session); }
};

// Executes "ANALYZE"; false on a framework exception (nothing logged).
bool runAnalyze(Poco::Data::Session& session);

// Page cache of each pooled connection in KiB ("PRAGMA cache_size = -8192"):
// sized in memory, not pages, so keyed and plain databases hold the same
// amount whatever their page size; with less, random reads of a keyed
// database pay for decrypting pages again.
extern const int kPooledConnectionCacheKiB;

} // namespace zarv::data
