/*
 * Gives SQLite one fixed block of memory for page cache slots and tunes how a connection uses its
 * cache. SQLite accepts the pool only before it is initialized, so it has to be provided before
 * the first connection opens. The other calls act on one session: they size its cache, free memory
 * it can spare and keep changed pages back until commit, except while a SpillsAllowed object has
 * turned spilling on.
 */
#include "sqliteutils/SqlitePageCache.h"

#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteHandle.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <sqlite3.h>

#include <memory>
#include <string>

namespace zarv::data {

namespace {

bool configurePool() {
    int headerBytes = 0;
    // A slot must hold a page plus SQLite's own header, rounded up to a multiple of 8: a sum of
    // 4201 would give 4208.
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &headerBytes) != SQLITE_OK)
        return false;
    // Catalogs use pages of kCipherPageSize; smaller pages fit a slot too.
    const std::size_t slotBytes = (static_cast<std::size_t>(kCipherPageSize + headerBytes) + 7) & ~std::size_t{7};
    const std::size_t slots = kSqlitePageCachePoolBytes / slotBytes;
    // SQLite keeps using the buffer until the process ends.
    static std::unique_ptr<char[]> pool(new char[slotBytes * slots]);
    return sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool.get(), static_cast<int>(slotBytes), static_cast<int>(slots)) ==
           SQLITE_OK;
}

} // namespace

bool provideSqlitePageCachePool() {
    // The static runs the setup once; later calls get the first result, a failure included.
    static const bool provided = configurePool();
    return provided;
}

int wholePoolCacheKiB() {
    return static_cast<int>(kSqlitePageCachePoolBytes >> 10);
}

void setPageCacheKiB(Poco::Data::Session& session, int kib) {
    // A negative cache_size counts KiB, a positive one would count pages.
    session << "PRAGMA cache_size = -" + std::to_string(kib), Poco::Data::Keywords::now;
}

void releaseCachedPages(Poco::Data::Session& session) {
    if (sqlite3* db = sqliteHandleOf(session))
        sqlite3_db_release_memory(db);
}

void keepChangedPagesUntilCommit(Poco::Data::Session& session) {
    session << "PRAGMA cache_spill = OFF", Poco::Data::Keywords::now;
}

SpillsAllowed::SpillsAllowed(Poco::Data::Session& session) : _session(session) {
    sqlite3* db = sqliteHandleOf(_session);
    if (db && !sqlite3_get_autocommit(db))
        return; // the open transaction keeps its setting
    _session << "PRAGMA cache_spill = ON", Poco::Data::Keywords::now;
    _set = true;
}

SpillsAllowed::~SpillsAllowed() {
    if (!_set)
        return;
    // Set on the connection's handle: the pragma neither reads nor locks.
    sqlite3* db = sqliteHandleOf(_session);
    if (db && sqlite3_exec(db, "PRAGMA cache_spill = OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
        logTrace(std::string("changed pages may still spill: ") + sqlite3_errmsg(db));
}

} // namespace zarv::data
