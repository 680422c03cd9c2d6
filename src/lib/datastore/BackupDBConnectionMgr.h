#pragma once

#include "datastore/SessionPoolRemoval.h"
#include "datastore/VRSessionPool.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarv {
class ExclusiveTemporaryFile;
}

namespace zarv::data {

class RemoteCatalogSource;

// Data folder + name + ".db"; empty for an empty name or without a data folder.
std::string dataFolderDatabasePath(const std::string& name);
// Data folder + identity text + ".db"; empty for an invalid identity or
// without a data folder.
std::string backupDatabasePath(const VRIdentifier& identity);

// Owner of one session pool per identity's backup database, the only way to
// a backup database. One recursive lock covers look-ups, pool making (with
// fetching, re-keying and the first connection's table creation), deletions
// and the taking of sessions.
class BackupDBConnectionMgr {
public:
    using Pool = VRSessionPool<BackupSchemaConfig>;
    using PoolPtr = std::shared_ptr<Pool>;

    static BackupDBConnectionMgr* instance();

    // A session of the identity's pool, made (or, for identities other than
    // this machine's registered ones, refreshed) first. Throws
    // Poco::NullPointerException when the identity has no database.
    Poco::Data::Session getSession(const VRIdentifier& identity);

    // Replaces any database of identity by a new, empty one holding the
    // recorded identity.
    bool createDatabase(const VRIdentifier& identity, const VRIdentifier& recorded);
    bool createDatabase(const VRIdentifier& identity);
    // Closes the identity's pool and removes its files and key. False when a
    // session stays in use or the files cannot be removed.
    bool deleteDatabase(const VRIdentifier& identity);
    // Drops the identity's pool once its sessions are back (at most 5 s).
    // False when it had none or a session stayed in use (the pool is kept).
    bool removeSessionPool(const VRIdentifier& identity);

    // Installs where catalogs of identities that are not this machine's
    // registered ones come from; without one they have no database.
    void setRemoteCatalogSource(std::shared_ptr<RemoteCatalogSource> source);

    BackupDBConnectionMgr(const BackupDBConnectionMgr&) = delete;
    BackupDBConnectionMgr& operator=(const BackupDBConnectionMgr&) = delete;
    ~BackupDBConnectionMgr();

private:
    using Removal = PoolRemoval;

    BackupDBConnectionMgr() = default;
    static void closePoolsAtExit();

    PoolPtr refreshSessionPool(PoolPtr pool, const VRIdentifier& identity);
    PoolPtr createSessionPool(const VRIdentifier& identity, bool create, const PoolPtr& replaced = nullptr);
    PoolPtr openLocalDatabase(const std::string& path, const std::string& keyName);
    PoolPtr fetchRemoteDatabase(const VRIdentifier& identity, const std::string& path, const PoolPtr& replaced);
    PoolPtr createNewDatabase(const std::string& path, const std::string& keyName);
    // The decoded chunk into database; the chunk itself is staged in folder.
    bool fetchPlainCatalog(const VRIdentifier& identity, const std::string& folder, ExclusiveTemporaryFile& database);
    Removal detachPool(const VRIdentifier& identity);

    std::recursive_mutex lock_;
    std::map<VRIdentifier, PoolPtr> pools_;
    std::shared_ptr<RemoteCatalogSource> remoteSource_;
};

// BackupDBConnectionMgr::getSession on the manager.
Poco::Data::Session getBackupSession(const VRIdentifier& identity);

} // namespace zarv::data
