#include "sqliteutils/ReadSnapshot.h"

#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/DataException.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

namespace zarv::data {

namespace {

void run(sqlite3* db, const char* sql)
{
    CompiledStatement(db, sql).execute();
}

void runQuietly(sqlite3* db, const char* sql) noexcept
{
    try {
        run(db, sql);
    } catch (...) {
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
}

} // namespace

ReadSnapshot::ReadSnapshot(Poco::Data::Session& session) : _db(sqliteHandleOf(session))
{
    if (!_db)
        throw Poco::Data::NotConnectedException();
    if (sqlite3_get_autocommit(_db) == 0)
        return; // join the transaction that is open
    run(_db, "PRAGMA query_only = 1");
    try {
        run(_db, "BEGIN DEFERRED");
    } catch (...) {
        runQuietly(_db, "PRAGMA query_only = 0");
        throw;
    }
    _began = true;
}

ReadSnapshot::~ReadSnapshot()
{
    if (!_began)
        return;
    // A snapshot that wrote nothing ends the same by either word; ROLLBACK never waits for a lock.
    runQuietly(_db, "ROLLBACK");
    runQuietly(_db, "PRAGMA query_only = 0");
}

} // namespace zarv::data
