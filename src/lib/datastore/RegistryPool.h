#pragma once

#include "datastore/SessionPoolRemoval.h"
#include "datastore/VRSessionPool.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <memory>
#include <mutex>
#include <string>

namespace zarv::data {

// Path ("<name>.db" in the data folder) and key (stored as `name` in the
// secret-store set) of a registry's pool: an existing file's stored key
// ("database '<path>' is already encrypted."), or the file encrypted in place
// under a new stored key; for a missing file a new stored key ("database
// '<path>' doesn't exist, creating encrypted."). False, doing nothing, without
// a data folder. Throws "unable to rekey database" / "unable to save DB cipher".
bool prepareRegistryDatabase(const std::string& setName, const std::string& name, std::string& path,
                             std::string& key);

// A session of its own (not pooled) on a registry. Throws Poco::Exception
// "unable to get DataPath()" without a data folder.
Poco::Data::Session openRegistryDatabase(const std::string& setName, const std::string& name);

// The single pool of a registry, made once per process at the first request
// (concurrent first callers wait for it). A failed attempt (an exception) is
// tried again by the next request; an empty data folder is not.
template <class Config>
class RegistryPool {
public:
    using Pool = VRSessionPool<Config>;

    RegistryPool(std::string setName, std::string name) : setName_(std::move(setName)), name_(std::move(name)) {}

    // Throws Poco::NullPointerException when the registry has no pool.
    Poco::Data::Session getSession() {
        std::shared_ptr<Pool> pool;
        {
            std::lock_guard<std::mutex> lock(onceLock_);
            if (!attempted_) {
                pool_ = makePool();
                attempted_ = true;
            }
            pool = pool_;
        }
        if (!pool) {
            throw Poco::NullPointerException();
        }
        Poco::Data::Session session = pool->get();
        closePoolAtExit(pool);
        return session;
    }

private:
    std::shared_ptr<Pool> makePool() {
        std::string path;
        std::string key;
        if (!prepareRegistryDatabase(setName_, name_, path, key)) {
            return nullptr;
        }
        return std::make_shared<Pool>(path, key);
    }

    const std::string setName_;
    const std::string name_;
    std::mutex onceLock_;
    bool attempted_ = false;
    std::shared_ptr<Pool> pool_;
};

} // namespace zarv::data
