#pragma once

// SQLite set up in a test or benchmark process as the agent sets it up
// (header only).

#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqlitePageCache.h"
#include "sqliteutils/WalFrameGathering.h"

#include <Poco/Data/SQLite/Connector.h>
#include <sqlite3.h>

namespace zarv::test {

// URI file names, the page cache pool, the WAL frame gathering, shared cache, the pooled connector and the codec; before
// anything in the process opens a database.
inline void setUpSqliteAsTheAgentDoes() {
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    data::provideSqlitePageCachePool();
    data::installWalFrameGathering(); // after the last sqlite3_config
    Poco::Data::SQLite::Connector::enableSharedCache(true);
    data::registerPooledSqliteConnector();
    data::requireCodec();
}

} // namespace zarv::test
