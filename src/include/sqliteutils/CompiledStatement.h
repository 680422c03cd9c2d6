#pragma once

#include "sqliteutils/ColumnBinding.h"

#include <Poco/Data/AbstractBinder.h>
#include <Poco/Data/AbstractExtractor.h>
#include <Poco/Data/TypeHandler.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Poco::Data {
class Session;
namespace SQLite {
class Extractor;
}
}

namespace zarv::data {

// A statement compiled by SQLite itself and kept with its pooled connection,
// so that running it again only binds, steps and resets. (The database
// framework compiles a statement again at every execution.) On a connection
// that is not pooled, or while the kept one is in use further up the stack,
// the statement is compiled for this use only. Values are bound and columns
// read by their type handlers, as the framework's bind() and into() do (so a
// record follows the agent's binding rules, ColumnBinding.h, and a plain empty
// text binds as ''). Use it while holding
// the connection; it is reset and its bindings cleared when it goes.
class CompiledStatement {
public:
    CompiledStatement(Poco::Data::Session& session, const std::string& sql);
    CompiledStatement(sqlite3* db, const std::string& sql);
    ~CompiledStatement();
    CompiledStatement(const CompiledStatement&) = delete;
    CompiledStatement& operator=(const CompiledStatement&) = delete;

    // Binds `values` in order from the first parameter; a record takes as
    // many parameters as its type handler has columns.
    template <class... Values>
    void bindAll(const Values&... values)
    {
        std::size_t pos = 1; // SQLite counts parameters from 1
        static_cast<void>(((bindValue(pos, values), pos += Poco::Data::TypeHandler<Values>::size()), ...));
        static_cast<void>(pos); // no values
    }

    // Binds each of `list` in order from the first parameter, then `more`
    // after them, as bindAll does.
    template <class Value, class... More>
    void bindList(const std::vector<Value>& list, const More&... more)
    {
        std::size_t pos = 1;
        for (const Value& value : list) {
            bindValue(pos, value);
            pos += Poco::Data::TypeHandler<Value>::size();
        }
        static_cast<void>(((bindValue(pos, more), pos += Poco::Data::TypeHandler<More>::size()), ...));
    }

    // True while a row is ready. A busy or locked database is waited out
    // before the first row; any other failure throws the framework's exception.
    bool step();

    // The current row from the first column on; a NULL column reads as its
    // value in `defaults` (by default a newly constructed record).
    template <class Row>
    void read(Row& row)
    {
        read(row, Row());
    }
    template <class Row>
    void read(Row& row, const Row& defaults)
    {
        resetExtractor();
        Poco::Data::TypeHandler<Row>::extract(0, row, defaults, _extractor);
    }

    // Steps to the end.
    void execute();
    // Makes the statement ready to be bound and run again, for the next of
    // many rows (one compiled statement, binder and extractor for all).
    void restart();

    // Statements compiled through this class in the process so far.
    static std::uint64_t compileCount();

private:
    template <class Value>
    void bindValue(std::size_t pos, const Value& value)
    {
        bindAsHandled(pos, value, _binder, Poco::Data::AbstractBinder::PD_IN);
    }

    void resetExtractor();

    sqlite3* _db = nullptr;
    std::shared_ptr<struct KeptStatement> _kept;
    bool _stepped = false;
    Poco::Data::AbstractBinder::Ptr _binder;
    Poco::Data::AbstractExtractor::Ptr _extractor;
};

// One compiled statement and whether a CompiledStatement is using it;
// finalised when its connection drops it and nobody uses it any more.
struct KeptStatement {
    explicit KeptStatement(sqlite3_stmt* compiled) : statement(compiled) {}
    ~KeptStatement();
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    sqlite3_stmt* const statement;
    bool inUse = false; // under the connections' cache lock
};

// The pooled connection's kept statement for `sql`, marked in use; null when
// `db` is not a pooled connection's or the kept one is in use. `compile` makes
// it on first use.
std::shared_ptr<KeptStatement> takeKeptStatement(sqlite3* db, const std::string& sql,
                                                 std::shared_ptr<KeptStatement> (*compile)(sqlite3*,
                                                                                           const std::string&));
// Marks it free again.
void returnKeptStatement(const std::shared_ptr<KeptStatement>& kept);

} // namespace zarv::data
