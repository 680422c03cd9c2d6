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

// The framework's extractor, with the nullness of a row's first 64 columns
// kept in two masks instead of a vector it grows for every row: a column's
// type is asked once, before any read converts its value.
class RowExtractor final : public Poco::Data::SQLite::Extractor {
public:
    explicit RowExtractor(sqlite3_stmt* statement) : Extractor(statement), _statement(statement) {}

    bool isNull(std::size_t pos, std::size_t row = Poco::Data::POCO_DATA_INVALID_ROW) override
    {
        if (pos >= 64)
            return Extractor::isNull(pos, row);
        const std::uint64_t bit = std::uint64_t{1} << pos;
        if (!(_known & bit)) {
            _known |= bit;
            if (sqlite3_column_type(_statement, static_cast<int>(pos)) == SQLITE_NULL)
                _null |= bit;
        }
        return (_null & bit) != 0;
    }

    void reset() override
    {
        _known = 0;
        _null = 0;
        Extractor::reset();
    }

private:
    sqlite3_stmt* _statement;
    std::uint64_t _known = 0;
    std::uint64_t _null = 0;
};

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
    _extractor = new RowExtractor(_kept->statement);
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
    _extractor->reset();
}

std::uint64_t CompiledStatement::compileCount()
{
    return compiled.load();
}

} // namespace zarv::data
