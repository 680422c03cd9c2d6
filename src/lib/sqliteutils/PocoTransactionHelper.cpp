#include "sqliteutils/PocoTransactionHelper.h"

#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/SqliteRetry.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

namespace zarv::data {

namespace {

sqlite3* connectionOf(Poco::Data::Session& session)
{
    if (!session.impl())
        throw Poco::NullPointerException();
    sqlite3* db = sqliteHandleOf(session);
    if (!db)
        throw Poco::Data::NotConnectedException();
    return db;
}

void executeWithRetry(sqlite3* db, const char* sql)
{
    const int resultCode = retryWhileBusyOrLocked([&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
    if (resultCode != SQLITE_OK)
        Poco::Data::SQLite::Utility::throwException(db, resultCode);
}

} // namespace

PocoTransactionHelper::PocoTransactionHelper(Poco::Data::Session& session) : _session(session)
{
    begin();
}

PocoTransactionHelper::~PocoTransactionHelper()
{
    rollback();
}

void PocoTransactionHelper::begin()
{
    sqlite3* db = connectionOf(_session);
    if (sqlite3_get_autocommit(db) == 0)
        return; // join the transaction that is open
    executeWithRetry(db, "BEGIN IMMEDIATE");
    _began = true;
}

void PocoTransactionHelper::commit()
{
    if (!_began)
        return;
    sqlite3* db = connectionOf(_session);
    if (sqlite3_get_autocommit(db) != 0)
        throw Poco::AssertionViolationException("_session.isTransaction()");
    executeWithRetry(db, "COMMIT");
    _began = false;
}

void PocoTransactionHelper::rollback()
{
    if (!_began)
        return;
    _began = false;
    try {
        sqlite3* db = sqliteHandleOf(_session);
        if (db && sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (...) {
        // nothing left to roll back on a session that is gone
    }
}

} // namespace zarv::data
