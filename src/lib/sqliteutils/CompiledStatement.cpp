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
// kept in two masks instead of a vector it grows for every row, and asked of
// SQLite only where the value read does not answer it: a text is NULL only
// when SQLite gives no text, a number other than 0 is no NULL. (Every call
// into SQLite takes the connection's lock; a row of the file catalog is
// nineteen columns.) A column's type is asked before any read that could
// convert its value.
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
            if (sqlite3_column_type(_statement, column(pos)) == SQLITE_NULL)
                _null |= bit;
        }
        return (_null & bit) != 0;
    }

    bool extract(std::size_t pos, std::string& value) override
    {
        if (known(pos))
            return Extractor::extract(pos, value);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column(pos)));
        if (!text) {
            // NULL, or no memory to convert the value to text.
            if (isNull(pos))
                return false;
            value.clear();
            return true;
        }
        _known |= std::uint64_t{1} << pos;
        value.assign(text);
        return true;
    }

    bool extract(std::size_t pos, Poco::Int64& value) override
    {
        return extractNumber(pos, value, &sqlite3_column_int64);
    }

    bool extract(std::size_t pos, Poco::Int32& value) override
    {
        return extractNumber(pos, value, &sqlite3_column_int);
    }

    bool extract(std::size_t pos, bool& value) override
    {
        int number = 0;
        if (!extractNumber(pos, number, &sqlite3_column_int))
            return false;
        value = number != 0;
        return true;
    }

    void reset() override
    {
        _known = 0;
        _null = 0;
        Extractor::reset();
    }

private:
    static int column(std::size_t pos) { return static_cast<int>(pos); }

    // Past the masks, or asked already: the framework's way.
    bool known(std::size_t pos) const { return pos >= 64 || (_known & (std::uint64_t{1} << pos)); }

    // Reading a number leaves a value's type as it was, so a 0 can still be
    // told from a NULL afterwards.
    template <class Number, class Read>
    bool extractNumber(std::size_t pos, Number& value, Read read)
    {
        if (known(pos)) {
            if (isNull(pos))
                return false;
            value = static_cast<Number>(read(_statement, column(pos)));
            return true;
        }
        const auto number = read(_statement, column(pos));
        if (number == 0) {
            if (isNull(pos))
                return false;
        } else {
            _known |= std::uint64_t{1} << pos;
        }
        value = static_cast<Number>(number);
        return true;
    }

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

void CompiledStatement::restart()
{
    sqlite3_reset(_kept->statement);
    _stepped = false;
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
