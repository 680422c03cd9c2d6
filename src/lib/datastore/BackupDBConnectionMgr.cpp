/*
 * Hands out database sessions from one pool per identity and decides, when a pool is missing,
 * whether to open a file already on this machine or to fetch a copy through the remote source.
 * getSession looks in the pool map, and createSessionPool picks the way. Pools of local catalogs
 * stay as they are, while a fetched one is replaced once it is old and idle. Creating a database
 * first deletes what the identity had, and the new pool enters the map only after its content is
 * written. The entry points that touch the map or the source take one recursive lock, so the
 * private helpers rely on it being held and entry points may call each other.
 */
#include "datastore/BackupDBConnectionMgr.h"

#include "datastore/BackupTables.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/RemoteCatalogSource.h"
#include "datastore/SessionPoolRemoval.h"
#include "datastore/VRIdentifierRegistry.h"
#include "sqliteutils/StatementCache.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/SecretStore.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>

#include <cstdlib>

namespace zarv::data {

namespace {

// Catalogs fetched from the storage service are fetched again after this age
// when no session of theirs is in use.
constexpr std::uint32_t kFetchedPoolLifetimeMs = 300000;
// A pause follows each failed try, the last one included, so deleteDatabase sleeps up to 5 x 100 =
// 500 ms before it gives up, with the manager's lock held.
constexpr int kDeleteTries = 5;
constexpr long kDeleteRetryMs = 100;

// This machine's catalog of the identity: its file exists and its key is
// stored (fetched copies never store theirs). Such a file is never replaced
// by a fetched copy, even when the registry cannot confirm the identity.
bool isOwnCatalogOnDisk(const VRIdentifier& identity) {
    // An exception while asking counts as "not ours", and the callers then go on as for a remote
    // identity.
    try {
        if (!identity.isLocalID()) {
            return false;
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    const std::string path = backupDatabasePath(identity);
    // Only the presence of a stored key matters here; its value is dropped. The tests
    // short-circuit, so the secret store is asked only about a file that exists.
    std::string key;
    return !path.empty() && Poco::File(path).exists() &&
           SecretStore(kBackupConnectionName).getDatabaseKey(identity.toString(), key);
}

bool isLocalRegistered(const VRIdentifier& identity) {
    return VRIdentifierRegistry::instance()->isLocalIdentifier(identity);
}

} // namespace

std::string dataFolderDatabasePath(const std::string& name) {
    const std::string dataFolder = getDataPath();
    // Callers read the empty string as "no database possible": createSessionPool then makes no
    // pool, and deleteDatabase has nothing to remove.
    if (dataFolder.empty() || name.empty()) {
        return {};
    }
    std::string fileName = name;
    appendExtension(fileName, "db");
    std::string path;
    joinPath(path, dataFolder, fileName);
    return path;
}

std::string backupDatabasePath(const VRIdentifier& identity) {
    if (!identity.isValid()) {
        return {};
    }
    return dataFolderDatabasePath(identity.toString());
}

BackupDBConnectionMgr* BackupDBConnectionMgr::instance() {
    // Never destroyed: its pools are closed at exit by closePoolsAtExit, while
    // the connector's per-connection state still exists.
    static BackupDBConnectionMgr* const manager = new BackupDBConnectionMgr;
    return manager;
}

// Registered after the first connection is made, so that it runs before the
// statics that connection brought to life are destroyed.
void BackupDBConnectionMgr::closePoolsAtExit() {
    static std::once_flag registered;
    // getSession and createDatabase come here on every use; the once flag keeps it to a single
    // exit handler.
    std::call_once(registered, [] {
        std::atexit([] {
            BackupDBConnectionMgr* manager = instance();
            std::lock_guard<std::recursive_mutex> lock(manager->lock_);
            for (auto& entry : manager->pools_) {
                // Clearing the map only drops the manager's own references. A pool that somebody
                // else still points to would stay open without this call.
                entry.second->shutdown();
            }
            manager->pools_.clear();
        });
    });
}

BackupDBConnectionMgr::~BackupDBConnectionMgr() = default;

// Takes effect at the next fetch; pools that are already open stay in use.
void BackupDBConnectionMgr::setRemoteCatalogSource(std::shared_ptr<RemoteCatalogSource> source) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    remoteSource_ = std::move(source);
}

// The lock is held from the look-up to the taking of the session, so two threads asking for the
// same new identity share one pool. The price is that a slow fetch for one identity also holds up
// requests for the others.
Poco::Data::Session BackupDBConnectionMgr::getSession(const VRIdentifier& identity) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    PoolPtr pool;
    auto found = pools_.find(identity);
    if (found == pools_.end()) {
        pool = createSessionPool(identity, false);
        // Nothing has been put in the map at this point, so the next call tries again from the
        // start.
        if (!pool) {
            throw Poco::NullPointerException();
        }
        pools_[identity] = pool;
    } else {
        pool = refreshSessionPool(found->second, identity);
        if (!pool) {
            throw Poco::NullPointerException();
        }
    }
    // Keep get() ahead of closePoolsAtExit: the exit handler has to follow the connection made
    // here.
    Poco::Data::Session session = pool->get();
    closePoolsAtExit();
    return session;
}

// Local catalogs never expire. A fetched one is returned unchanged at an age of 299999 ms, or at
// any age while a session is out; from 300000 ms on, with no session out, a new copy is fetched.
BackupDBConnectionMgr::PoolPtr BackupDBConnectionMgr::refreshSessionPool(PoolPtr pool,
                                                                         const VRIdentifier& identity) {
    if (isLocalRegistered(identity) || isOwnCatalogOnDisk(identity)) {
        return pool;
    }
    if (!pool) {
        throw Poco::NullPointerException();
    }
    if (pool->ageMilliseconds() < kFetchedPoolLifetimeMs || pool->used() > 0) {
        return pool;
    }
    // The old pool is passed along so that it is closed only once the new copy is ready to take
    // its place.
    PoolPtr fresh = createSessionPool(identity, false, pool);
    if (!fresh) {
        // An outdated copy is not served further when no new one can be had. The pool is held by
        // value, so it outlives the erase and can still be closed, and the next request starts a
        // new fetch.
        pools_.erase(identity);
        closePool(*pool);
        return nullptr;
    }
    pools_[identity] = fresh;
    return fresh;
}

// The order of the tests decides: creation comes first, then the registry, then the file and key
// on disk, and fetching is the last resort. A registered identity whose file is missing therefore
// gets no pool, not a fetched copy.
BackupDBConnectionMgr::PoolPtr BackupDBConnectionMgr::createSessionPool(const VRIdentifier& identity, bool create,
                                                                        const PoolPtr& replaced) {
    const std::string path = backupDatabasePath(identity);
    if (path.empty()) {
        return nullptr;
    }
    const std::string keyName = identity.toString();
    if (create) {
        return createNewDatabase(path, keyName);
    }
    if (isLocalRegistered(identity)) {
        return openLocalDatabase(path, keyName);
    }
    if (isOwnCatalogOnDisk(identity)) {
        logTrace("database '" + path + "' is this machine's own catalog, not confirmed by the registry: not fetched.");
        return openLocalDatabase(path, keyName);
    }
    return fetchRemoteDatabase(identity, path, replaced);
}

BackupDBConnectionMgr::PoolPtr BackupDBConnectionMgr::openLocalDatabase(const std::string& path,
                                                                        const std::string& keyName) {
    // A missing file means no pool; only createDatabase starts an empty database.
    if (!Poco::File(path).exists()) {
        return nullptr;
    }
    const std::string key = keyOfExistingDatabase(kBackupConnectionName, path, keyName,
                                                  "database '" + path + "' already exists and has a cipher.");
    return std::make_shared<Pool>(path, key);
}

BackupDBConnectionMgr::PoolPtr BackupDBConnectionMgr::createNewDatabase(const std::string& path,
                                                                        const std::string& keyName) {
    if (Poco::File(path).exists()) {
        logTrace("database '" + path + "' requested to create, file already exists.  Deleting existing file.");
    }
    removeDatabaseFiles(path);
    logTrace("creating database '" + path + "' encrypted.");
    const std::string key = keyForNewDatabase(kBackupConnectionName, keyName);
    return std::make_shared<Pool>(path, key);
}

BackupDBConnectionMgr::PoolPtr BackupDBConnectionMgr::fetchRemoteDatabase(const VRIdentifier& identity,
                                                                          const std::string& path,
                                                                          const PoolPtr& replaced) {
    // The chunk and the plain copy stay in the agent's private folder, never
    // the shared temporary one: a crash leaves them only where the next
    // start removes them.
    const std::string folder = getPrivateTemporaryPath();
    if (folder.empty()) {
        logTrace("failed to retrieve database for " + identity.toString() + " - no private temporary folder");
        return nullptr;
    }
    ExclusiveTemporaryFile plain(folder, "catalog-");
    if (!fetchPlainCatalog(identity, folder, plain)) {
        return nullptr;
    }
    // The fetched copy is encrypted under a key that is never stored: it
    // lives only in this pool.
    const std::string key = newDatabaseKey();
    // Encrypting comes before the rename below, so the plain content never stands at the catalog's
    // path.
    if (!rekeyDatabase(kBackupConnectionName, plain.path(), identity.toString(), key, false)) {
        throw Poco::Exception("unable to rekey database");
    }
    // Closed before the files are removed, so that the old pool has no connection left on them.
    // refreshSessionPool has already checked that none of its sessions is out.
    if (replaced) {
        closePool(*replaced);
    }
    removeDatabaseFiles(path);
    Poco::File(plain.path()).renameTo(path);
    // Comes after the rename: until then the temporary-file object stays responsible for the file
    // if something throws.
    plain.keep();
    return std::make_shared<Pool>(path, key);
}

// Works in two stages: retrieve fills a chunk file, and decode turns that into the database file.
// A missing client, a failed stage and a failed write all give false, which ends as "no pool" in
// fetchRemoteDatabase.
bool BackupDBConnectionMgr::fetchPlainCatalog(const VRIdentifier& identity, const std::string& folder,
                                              ExclusiveTemporaryFile& database) {
    const DHTID dhtID(identity.toString());
    if (!remoteSource_) {
        logTrace("failed to retrieve database for " + dhtID.str() + " - no storage-service client");
        return false;
    }
    ExclusiveTemporaryFile chunk(folder, "chunk-");
    std::string error;
    if (!remoteSource_->retrieve(identity, dhtID, chunk.stream(), error)) {
        logTrace("failed to retrieve database for " + dhtID.str() + " - " + error);
        return false;
    }
    // Writing has left the position at the end of the chunk, and decode has to read from its
    // start.
    chunk.rewind();
    if (!remoteSource_->decode(identity, dhtID, chunk.stream(), database.stream(), error)) {
        logTrace("failed to decode database for " + dhtID.str() + " - " + error);
        return false;
    }
    // rekeyDatabase opens this file by its path, so buffered bytes must be out first. The flush
    // also brings a late write error, such as a full disk, into the stream state tested next.
    database.stream().flush();
    return !database.stream().fail();
}

bool BackupDBConnectionMgr::createDatabase(const VRIdentifier& identity) {
    return createDatabase(identity, identity);
}

// The first identity names the file, the key and the map entry; the recorded one is only written
// inside the database.
bool BackupDBConnectionMgr::createDatabase(const VRIdentifier& identity, const VRIdentifier& recorded) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!deleteDatabase(identity)) {
        return false;
    }
    PoolPtr pool = createSessionPool(identity, true);
    // When creating, a null pool can only mean that the identity has no path.
    if (!pool) {
        throw Poco::NullPointerException();
    }
    const bool written =
        writeNewDatabase(*pool, backupDatabasePath(identity), [&](Poco::Data::Session& session) {
            closePoolsAtExit();
            return saveMachineIdentity(recorded, session);
        });
    // A database whose identity could not be written never reaches the map, so no caller gets a
    // session from this pool.
    if (written) {
        pools_[identity] = pool;
    }
    return written;
}

BackupDBConnectionMgr::Removal BackupDBConnectionMgr::detachPool(const VRIdentifier& identity) {
    return detachSessionPool(pools_, identity);
}

// An identity without a pool gives false here, whereas deleteDatabase carries on in that case.
bool BackupDBConnectionMgr::removeSessionPool(const VRIdentifier& identity) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return detachPool(identity) == Removal::Removed;
}

bool BackupDBConnectionMgr::deleteDatabase(const VRIdentifier& identity) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::string path = backupDatabasePath(identity);
    if (detachPool(identity) == Removal::StillInUse) {
        logTrace("database '" + path + "' is still in use and was not deleted.");
        return false;
    }
    // Counts as deleted. createDatabase for an invalid identity thus gets past this step and
    // throws when no pool can be made.
    if (path.empty()) {
        return true;
    }
    // Noted before the loop, because a try may remove the main file and still throw, and the next
    // try must remember to delete the key.
    const bool existed = Poco::File(path).exists();
    for (int attempt = 0; attempt < kDeleteTries; ++attempt) {
        try {
            removeDatabaseFiles(path);
            // The key goes only after the files, so a database that could not be removed keeps the
            // key it needs. Without a file at the start, a stored key is left alone.
            if (existed) {
                SecretStore(kBackupConnectionName).deleteDatabaseKey(identity.toString());
            }
            return true;
        } catch (const Poco::Exception& e) {
            logException(e);
            Poco::Thread::sleep(kDeleteRetryMs);
        }
    }
    logTrace("database '" + path + "' could not be deleted.");
    return false;
}

Poco::Data::Session getBackupSession(const VRIdentifier& identity) {
    return BackupDBConnectionMgr::instance()->getSession(identity);
}

} // namespace zarv::data
