#pragma once

#include "datastore/VRSessionPool.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zarv::data {

enum class PoolRemoval { NotFound, Removed, StillInUse };

// Closes every connection of a pool that has no session in use, with the
// cached statements, so no connection outlives a file that is replaced.
void closePool(PreparedSessionPool& pool);

// Drops every cached statement, then waits (at most 100 x 50 ms) until no
// session of the pool is in use. True when none is.
bool waitForSessionsReturned(PreparedSessionPool& pool);

// Takes the pool of `key` out of the map and closes it once its sessions are
// back. A session still in use keeps the pool in the map (StillInUse).
template <class Key, class Pool>
PoolRemoval detachSessionPool(std::map<Key, std::shared_ptr<Pool>>& pools, const Key& key) {
    auto found = pools.find(key);
    if (found == pools.end()) {
        return PoolRemoval::NotFound;
    }
    std::shared_ptr<Pool> pool = found->second;
    pools.erase(found);
    if (!waitForSessionsReturned(*pool)) {
        // A session handed out still refers to its pool: keep it alive and reachable.
        pools[key] = pool;
        return PoolRemoval::StillInUse;
    }
    closePool(*pool);
    return PoolRemoval::Removed;
}

// Makes the first write of a newly created database through its pool. When
// the write fails or throws (the exception is passed on), the pool's
// connections are closed and the database's new files removed.
bool writeNewDatabase(PreparedSessionPool& pool, const std::string& path,
                      const std::function<bool(Poco::Data::Session&)>& write);

// Shuts the pool down when the process exits (one exit hook for every pool
// registered here; call it after the pool's first connection is made, so the
// hook runs before the statics that connection brought to life go).
void closePoolAtExit(const std::shared_ptr<PreparedSessionPool>& pool);

} // namespace zarv::data
