#include "datastore/VRSessionPool.h"

#include "datastore/DatabaseFiles.h"
#include "datastore/SqlTracing.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqlitePageCache.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/SqliteRetry.h"

#include <Poco/Exception.h>
#include <Poco/ThreadPool.h>

#include <mutex>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const int kPooledConnectionCacheKiB = 8192;

namespace {

// Each pool's janitor timer holds a thread of POCO's default thread pool for
// the pool's whole life, and that pool starts with room for 16: without more
// room an agent with many catalogs and storage databases could not open the
// next one ("No thread available").
void makeRoomForJanitorThread()
{
    constexpr int kSpareThreads = 4;
    constexpr int kGrowth = 16;
    static std::mutex growthMutex;
    std::lock_guard<std::mutex> lock(growthMutex);
    Poco::ThreadPool& threads = Poco::ThreadPool::defaultPool();
    if (threads.available() < kSpareThreads)
        threads.addCapacity(kGrowth);
}

const std::string& pooledConnector()
{
    registerPooledSqliteConnector();
    makeRoomForJanitorThread();
    return kPooledSqliteConnector;
}

} // namespace

// Connections use private page caches even when the process enables SQLite's
// shared cache: a shared cache would let a connection without the key read
// the decrypted pages, and its table locks bypass the busy handler.
PreparedSessionPool::PreparedSessionPool(const std::string& path, const std::string& key)
    : Poco::Data::SessionPool(pooledConnector(), makeSqliteUri(path, "cache=private"), 0, 64, 30)
    , _path(path)
    , _key(key)
{
}

PreparedSessionPool::~PreparedSessionPool() = default;

std::uint32_t PreparedSessionPool::ageMilliseconds() const
{
    std::lock_guard<std::mutex> lock(_ageMutex);
    return _age.elapsed();
}

void PreparedSessionPool::customizeSession(Poco::Data::Session& session)
{
    requireCodec();
    applyDatabaseKey(session, _key);
    if (isSqlTracingEnabled())
        enableSqlTracing(session, _path);
    installBusyHandler(sqliteHandleOf(session));
    if (!_schemaReady) {
        session << "PRAGMA journal_mode=WAL", now;
        if (!createTables(session)) {
            session.close();
            return;
        }
        runAnalyze(session);
        _schemaReady = true;
        std::lock_guard<std::mutex> lock(_ageMutex);
        _age.restart();
    }
    session << "PRAGMA synchronous = 0", now;
    setPageCacheKiB(session, kPooledConnectionCacheKiB);
    // After the schema steps: a step that fails rolls its whole transaction
    // back, and a conversion of a large table needs its spills.
    keepChangedPagesUntilCommit(session);
}

bool runAnalyze(Poco::Data::Session& session)
{
    try {
        session << "ANALYZE", now;
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace zarv::data
