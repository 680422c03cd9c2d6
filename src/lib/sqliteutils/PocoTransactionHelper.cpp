/*
 * Runs work on a SQLite connection under a scoped transaction that rolls back unless it is
 * committed. The guard that issues BEGIN registers itself for its connection, and later guards on
 * that connection join it without ending anything themselves. Work queued for after the commit or
 * the rollback goes to the registered guard, whichever caller queues it. For a transaction begun
 * elsewhere, rollback work hangs on SQLite's own hooks instead. runInSavepoint undoes part of the
 * work without ending an enclosing transaction.
 */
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

// After-rollback work of transactions begun outside a guard (the framework's
// own begin), run by the connection's rollback hook and dropped by its commit
// hook. Guarded by guardsLock.
std::map<sqlite3*, std::vector<std::function<void()>>> foreignRollbackWork;

// Moves the list out under the lock, so the steps run without it: guardsLock is not recursive, and
// a step may queue work again. A connection with nothing queued yields an empty list, which
// matters because the hooks stay installed for later transactions.
std::vector<std::function<void()>> takeForeignWork(sqlite3* db)
{
    std::lock_guard<std::mutex> lock(guardsLock);
    std::vector<std::function<void()>> work;
    const auto found = foreignRollbackWork.find(db);
    if (found != foreignRollbackWork.end()) {
        work.swap(found->second);
        foreignRollbackWork.erase(found);
    }
    return work;
}

void runForeignRollbackWork(void* db)
{
    for (const auto& step : takeForeignWork(static_cast<sqlite3*>(db)))
        step();
}

int dropForeignRollbackWork(void* db)
{
    takeForeignWork(static_cast<sqlite3*>(db));
    return 0; // let the commit go ahead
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
    // Autocommit is off exactly while a transaction is open. A joining guard keeps _began false,
    // so its commit() and rollback() return at once and the outcome rests with the transaction's
    // owner.
    if (sqlite3_get_autocommit(db) == 0)
        return; // join the transaction that is open
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first write in the middle of the work.
    executeWithRetry(db, "BEGIN IMMEDIATE");
    _began = true;
    CatalogWriteTransactions::opened();
    std::lock_guard<std::mutex> lock(guardsLock);
    beganBy[db] = this;
}

void PocoTransactionHelper::forget()
{
    // Searches by guard and not by handle, because rollback() may run when the session no longer
    // yields a handle.
    std::lock_guard<std::mutex> lock(guardsLock);
    for (auto it = beganBy.begin(); it != beganBy.end(); ++it) {
        if (it->second == this) {
            beganBy.erase(it);
            break;
        }
    }
}

// Outside a transaction the work runs at once. Inside a guard's transaction it waits for that
// guard's commit(). In a transaction no guard began it is neither run nor kept, and false tells
// the caller so.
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

void PocoTransactionHelper::afterRollback(Poco::Data::Session& session, std::function<void()> work)
{
    sqlite3* db = connectionOf(session);
    if (sqlite3_get_autocommit(db) != 0)
        return; // what was done is committed: no rollback can undo it
    std::lock_guard<std::mutex> lock(guardsLock);
    const auto found = beganBy.find(db);
    if (found != beganBy.end()) {
        found->second->_afterRollback.push_back(std::move(work));
        return;
    }
    foreignRollbackWork[db].push_back(std::move(work));
    // A connection holds one hook of each kind, so setting them again for a second step merely
    // repeats the registration.
    sqlite3_rollback_hook(db, &runForeignRollbackWork, db);
    sqlite3_commit_hook(db, &dropForeignRollbackWork, db);
}

void PocoTransactionHelper::commit()
{
    if (!_began)
        return;
    sqlite3* db = connectionOf(_session);
    // The transaction can end behind the guard, as when SQLite rolls back by itself after an
    // error. _began stays true here, so the later rollback() still runs the after-rollback work.
    if (sqlite3_get_autocommit(db) != 0)
        throw Poco::AssertionViolationException("_session.isTransaction()");
    // If COMMIT throws, _began is still true and the destructor rolls back.
    executeWithRetry(db, "COMMIT");
    _began = false;
    CatalogWriteTransactions::closed();
    forget();
    _afterRollback.clear();
    // By now the guard is closed and unregistered, so an exception from a step leaves the commit
    // standing.
    std::vector<std::function<void()>> work;
    work.swap(_afterCommit);
    for (const auto& step : work)
        step();
}

void PocoTransactionHelper::rollback()
{
    if (!_began)
        return;
    // Cleared first, so the destructor does nothing after an explicit rollback.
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
    std::vector<std::function<void()>> work;
    work.swap(_afterRollback);
    for (const auto& step : work) {
        try {
            step();
        } catch (...) {
            // runs from a destructor: the rollback itself has happened
        }
    }
}

// Returns what work returned; its changes stay only if that is true. Nested calls can share the
// savepoint name, since SQLite resolves it to the innermost one.
bool runInSavepoint(Poco::Data::Session& session, const std::function<bool()>& work)
{
    sqlite3* db = connectionOf(session);
    CompiledStatement(db, "SAVEPOINT guarded_work").execute();
    bool kept = false;
    try {
        kept = work();
    } catch (...) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must
        // follow.
        CompiledStatement(db, "ROLLBACK TO guarded_work").execute();
        CompiledStatement(db, "RELEASE guarded_work").execute();
        throw;
    }
    if (!kept)
        CompiledStatement(db, "ROLLBACK TO guarded_work").execute();
    CompiledStatement(db, "RELEASE guarded_work").execute();
    return kept;
}

} // namespace zarv::data
