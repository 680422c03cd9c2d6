#pragma once

#include "datastore/VRSessionPool.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <map>
#include <memory>
#include <mutex>

namespace zarv::data {

// Owner of one session pool per pool's ring database ("<pool id>.db", its
// key stored under the pool id). One recursive lock covers look-ups, pool
// making and deletions; the node manager's lock may be taken inside it,
// never the other way round.
class P2PDHTDBConnectionMgr {
public:
    using Pool = VRSessionPool<P2PDHTSchemaConfig>;
    using PoolPtr = std::shared_ptr<Pool>;

    static P2PDHTDBConnectionMgr* instance();

    // Throws Poco::NullPointerException while the ring database does not
    // exist (nothing is kept: the next request looks again).
    Poco::Data::Session getSession(const VaultRingID& vaultringID);
    // None for an empty path, or when the file is missing and not to be created.
    PoolPtr createSessionPool(const VaultRingID& vaultringID, bool create);
    // Replaces any ring database of the pool by a new one holding the
    // recorded pool id, this machine and the metadata node (with its database).
    // An existing ring goes as deleteVaultringDatabases removes it; false when
    // that is refused.
    bool createDatabase(const VaultRingID& vaultringID, const VaultRingID& recorded);
    // Closes the pool and removes the file, "-wal", "-shm" and key. False
    // when a session stays in use (nothing removed) or removal fails.
    bool deleteDatabase(const VaultRingID& vaultringID);
    // This machine's nodes' databases and keys, then the ring database.
    // Refused (false, nothing removed) when the node list can't be read or a
    // session of the ring or of a node database is in use. When a node's
    // database or key stays, the ring database (its only record) stays too:
    // false.
    bool deleteVaultringDatabases(const VaultRingID& vaultringID);

    P2PDHTDBConnectionMgr(const P2PDHTDBConnectionMgr&) = delete;
    P2PDHTDBConnectionMgr& operator=(const P2PDHTDBConnectionMgr&) = delete;

private:
    P2PDHTDBConnectionMgr() = default;
    // Closes the pool once its sessions are back; false (pool kept) when one stays in use.
    bool detachRingPool(const VaultRingID& vaultringID);

    std::recursive_mutex lock_;
    std::map<VaultRingID, PoolPtr> pools_;
};

Poco::Data::Session getP2PDHTSession(const VaultRingID& vaultringID);

// A session of its own (not pooled) on the ring database. Throws
// Poco::Exception "no such database" / "unable to get db cipher" / "unable
// to open database".
Poco::Data::Session openVaultringDatabase(const VaultRingID& vaultringID);

// First rows of a new ring database: KeyValue "VaultringID" and "MachineID",
// this machine's row, the metadata node "MetaStore" and its database. Nothing
// is undone when a step fails.
bool saveVaultringMachine(const VaultRingID& vaultringID, Poco::Data::Session& session);

} // namespace zarv::data
