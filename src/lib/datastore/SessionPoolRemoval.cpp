/*
 * Closes session pools in an orderly way: before a file is replaced, after a failed first write,
 * and at process exit. Cached statements are cleared before a pool is shut down or its used
 * sessions are counted. The exit hook works from a shared, locked list of weak pointers, so
 * registering a pool does not keep it alive.
 */
#include "datastore/SessionPoolRemoval.h"

#include "datastore/KeyedDatabaseFiles.h"
#include "sqliteutils/StatementCache.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <Poco/Thread.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace zarv::data {

namespace {

constexpr int kSessionReturnChecks = 100;
constexpr long kSessionReturnCheckMs = 50;

struct ExitPools {
    std::mutex lock;
    std::vector<std::weak_ptr<PreparedSessionPool>> pools;
};

// Never destroyed: the exit hook uses it.
ExitPools& exitPools() {
    static ExitPools* const pools = new ExitPools;
    return *pools;
}

} // namespace

void closePool(PreparedSessionPool& pool) {
    clearStatementCache();
    pool.shutdown();
}

bool writeNewDatabase(PreparedSessionPool& pool, const std::string& path,
                      const std::function<bool(Poco::Data::Session&)>& write) {
    bool written = false;
    try {
        // The session is local to the try block, so it is released before either cleanup path
        // closes the pool and removes the files.
        Poco::Data::Session session = pool.get();
        written = session.isConnected() && write(session);
    } catch (const Poco::Exception&) {
        closePool(pool);
        removeDatabaseFiles(path);
        throw;
    }
    if (written) {
        return true;
    }
    closePool(pool);
    try {
        removeDatabaseFiles(path);
    } catch (const Poco::Exception& e) {
        // The write has already failed, so a failed cleanup is only logged and the result stays
        // false.
        logException(e);
    }
    return false;
}

bool waitForSessionsReturned(PreparedSessionPool& pool) {
    clearStatementCache();
    for (int check = 0; check < kSessionReturnChecks && pool.used() > 0; ++check) {
        Poco::Thread::sleep(kSessionReturnCheckMs);
    }
    // Asks again after the loop, so a session returned during the last sleep still counts.
    return pool.used() == 0;
}

void closePoolAtExit(const std::shared_ptr<PreparedSessionPool>& pool) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit([] {
            ExitPools& registry = exitPools();
            std::lock_guard<std::mutex> lock(registry.lock);
            for (const auto& weak : registry.pools) {
                // lock() yields a shared pointer that keeps the pool alive during its shutdown, or
                // null if it is already gone.
                if (auto live = weak.lock()) {
                    live->shutdown();
                }
            }
            registry.pools.clear();
        });
    });
    ExitPools& registry = exitPools();
    std::lock_guard<std::mutex> lock(registry.lock);
    // Dropping expired entries at each registration keeps the list from growing as pools come and
    // go.
    std::erase_if(registry.pools, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : registry.pools) {
        if (weak.lock() == pool) {
            return;
        }
    }
    registry.pools.push_back(pool);
}

} // namespace zarv::data
