#include "sqliteutils/PocoTransactionHelper.h"

#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/SqliteHandle.h"
#include "utils/CatalogWriteGuard.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

#include <map>
#include <mutex>

namespace zarv::data {

namespace {

// The guard that began the transaction open on each connection.
std::mutex guardsLock;
std::map<sqlite3*, PocoTransactionHelper*> beganBy;

sqlite3* connectionOf(Poco::Data::Session& session)
{
    if (!session.impl())
        throw Poco::NullPointerException();
    sqlite3* db = sqliteHandleOf(session);
    if (!db)
        throw Poco::Data::NotConnectedException();
    return db;
}

// Kept compiled with a pooled connection; a busy database is waited out.
void executeWithRetry(sqlite3* db, const char* sql)
{
    CompiledStatement(db, sql).execute();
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
    CatalogWriteTransactions::opened();
    std::lock_guard<std::mutex> lock(guardsLock);
    beganBy[db] = this;
}

void PocoTransactionHelper::forget()
{
    std::lock_guard<std::mutex> lock(guardsLock);
    for (auto it = beganBy.begin(); it != beganBy.end(); ++it) {
        if (it->second == this) {
            beganBy.erase(it);
            break;
        }
    }
}

bool PocoTransactionHelper::afterCommit(Poco::Data::Session& session, std::function<void()> work)
{
    sqlite3* db = connectionOf(session);
    if (sqlite3_get_autocommit(db) != 0) {
        work();
        return true;
    }
    std::lock_guard<std::mutex> lock(guardsLock);
    const auto found = beganBy.find(db);
    if (found == beganBy.end())
        return false;
    found->second->_afterCommit.push_back(std::move(work));
    return true;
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
    CatalogWriteTransactions::closed();
    forget();
    std::vector<std::function<void()>> work;
    work.swap(_afterCommit);
    for (const auto& step : work)
        step();
}

void PocoTransactionHelper::rollback()
{
    if (!_began)
        return;
    _began = false;
    CatalogWriteTransactions::closed();
    forget();
    _afterCommit.clear();
    try {
        sqlite3* db = sqliteHandleOf(_session);
        if (db && sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (...) {
        // nothing left to roll back on a session that is gone
    }
}

} // namespace zarv::data
