#include "sqliteutils/CompiledStatement.h"

#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/SqliteRetry.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Binder.h>
#include <Poco/Data/SQLite/Extractor.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>

#include <sqlite3.h>

#include <atomic>

namespace zarv::data {

namespace {

std::atomic<std::uint64_t> compiled{0};

std::shared_ptr<KeptStatement> compile(sqlite3* db, const std::string& sql)
{
    if (!db)
        throw Poco::Data::NotConnectedException();
    sqlite3_stmt* statement = nullptr;
    const int resultCode = retryWhileBusyOrLocked([&] {
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    });
    if (resultCode != SQLITE_OK) {
        sqlite3_finalize(statement);
        Poco::Data::SQLite::Utility::throwException(db, resultCode, sql);
    }
    ++compiled;
    return std::make_shared<KeptStatement>(statement);
}

} // namespace

KeptStatement::~KeptStatement()
{
    sqlite3_finalize(statement);
}

CompiledStatement::CompiledStatement(Poco::Data::Session& session, const std::string& sql)
    : CompiledStatement(sqliteHandleOf(session), sql)
{
}

CompiledStatement::CompiledStatement(sqlite3* db, const std::string& sql) : _db(db)
{
    _kept = takeKeptStatement(db, sql, &compile);
    if (!_kept)
        _kept = compile(db, sql);
    _binder = new Poco::Data::SQLite::Binder(_kept->statement);
    _extractor = new Poco::Data::SQLite::Extractor(_kept->statement);
}

CompiledStatement::~CompiledStatement()
{
    sqlite3_reset(_kept->statement);
    sqlite3_clear_bindings(_kept->statement);
    returnKeptStatement(_kept);
}

bool CompiledStatement::step()
{
    int resultCode = SQLITE_OK;
    if (_stepped) {
        resultCode = sqlite3_step(_kept->statement);
    } else {
        resultCode = retryWhileBusyOrLocked([&] {
            sqlite3_reset(_kept->statement); // bindings stay
            return sqlite3_step(_kept->statement);
        });
        _stepped = true;
    }
    if (resultCode == SQLITE_ROW)
        return true;
    if (resultCode == SQLITE_DONE)
        return false;
    Poco::Data::SQLite::Utility::throwException(_db, resultCode);
    return false;
}

void CompiledStatement::execute()
{
    while (step()) {
    }
}

void CompiledStatement::resetExtractor()
{
    static_cast<Poco::Data::SQLite::Extractor&>(*_extractor).reset();
}

std::uint64_t CompiledStatement::compileCount()
{
    return compiled.load();
}

} // namespace zarv::data
