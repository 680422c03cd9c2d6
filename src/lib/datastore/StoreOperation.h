#pragma once

#include "datastore/BaseStore.h"
#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/SqlitePageCache.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/DataException.h>

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarv::data {

// The two shapes of a store operation. A framework exception ends the
// operation: the store keeps it as its last error and the result is false.

// A write: the body runs inside a transaction guard (joining one that is
// already open). A body may return false to give up without committing; it
// has then set the store's last error itself (or left it alone on purpose).
template <class Body>
bool runInTransaction(BaseStore& store, Poco::Data::Session& session, Body&& body)
{
    try {
        PocoTransactionHelper transaction(session);
        if constexpr (std::is_same_v<decltype(body()), bool>) {
            if (!body())
                return false;
        } else {
            body();
        }
        transaction.commit();
        return true;
    } catch (const Poco::Exception& e) {
        store.setLastError(e);
        return false;
    }
}

// A write too large to keep in memory (a row for each file of a catalog):
// its changed pages may reach the log before the commit, which is safe
// because any failed statement rolls the whole transaction back. The setting
// holds only from the transaction's start: joining an open transaction, the
// body runs under that one's.
template <class Body>
bool runInSpillingTransaction(BaseStore& store, Poco::Data::Session& session, Body&& body)
{
    try {
        const SpillsAllowed spills(session);
        return runInTransaction(store, session, std::forward<Body>(body));
    } catch (const Poco::Exception& e) {
        store.setLastError(e);
        return false;
    }
}

// A read, or a single statement that runs without a guard of its own.
template <class Body>
bool runCatching(BaseStore& store, Body&& body)
{
    try {
        body();
        return true;
    } catch (const Poco::Exception& e) {
        store.setLastError(e);
        return false;
    }
}

// The three helpers below run `sql` as a statement kept compiled with the
// session's connection, its parameters `values` bound in order.

// Runs a select into one record; `row` is only assigned when a row was read.
// True when one was; a second row is an error, as for the framework's into().
template <class Row, class... Values>
bool selectRow(Poco::Data::Session& session, const std::string& sql, Row& row, const Values&... values)
{
    CompiledStatement select(session, sql);
    select.bindAll(values...);
    if (!select.step())
        return false;
    Row read;
    select.read(read);
    if (select.step())
        throw Poco::Data::ExtractException("value already extracted");
    row = read;
    return true;
}

// Rows are read apart first so that a failed read leaves `rows` as it was,
// then moved, not copied: a job's file list would otherwise be held twice.
template <class Rows>
void moveRowsTo(Rows& rows, Rows& read)
{
    if (rows.empty())
        rows = std::move(read);
    else
        rows.insert(rows.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
}

// Runs a select into records appended to `rows` (which is not cleared).
template <class Rows, class... Values>
void appendRows(Poco::Data::Session& session, const std::string& sql, Rows& rows, const Values&... values)
{
    CompiledStatement select(session, sql);
    select.bindAll(values...);
    Rows read;
    const typename Rows::value_type defaults{};
    while (select.step()) {
        typename Rows::value_type row(defaults);
        select.read(row, defaults);
        read.push_back(std::move(row));
    }
    moveRowsTo(rows, read);
}

// A statement over a group of keys takes them as "IN " + keyParameters():
// kKeysPerStatement parameters, so one compiled statement serves every group.
constexpr std::size_t kKeysPerStatement = 64;
std::string keyParameters();

// A key as bound by the agent's rules.
inline Poco::Nullable<std::string> dbKey(const std::string& key)
{
    return dbText(key);
}
inline std::int64_t dbKey(std::uint64_t key)
{
    return dbUInt64(key);
}

// Runs `sql` once per group of kKeysPerStatement distinct keys (its first
// parameters), `values` bound after them, appending the rows to `rows` in no
// particular order: a row is read once however often its key is given. The
// last group repeats its last key (an IN list matches a key once).
template <class Rows, class Key, class... Values>
void appendRowsOfKeys(Poco::Data::Session& session, const std::string& sql, Rows& rows, std::vector<Key> keys,
                      const Values&... values)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Rows read;
    const typename Rows::value_type defaults{};
    for (std::size_t first = 0; first < keys.size(); first += kKeysPerStatement) {
        std::vector<decltype(dbKey(keys.front()))> group;
        for (std::size_t i = first; i < first + kKeysPerStatement; ++i)
            group.push_back(dbKey(keys[std::min(i, keys.size() - 1)]));
        CompiledStatement select(session, sql);
        select.bindList(group, values...);
        while (select.step()) {
            typename Rows::value_type row(defaults);
            select.read(row, defaults);
            read.push_back(std::move(row));
        }
    }
    moveRowsTo(rows, read);
}

// Runs a statement that returns no rows.
template <class... Values>
void executeStatement(Poco::Data::Session& session, const std::string& sql, const Values&... values)
{
    CompiledStatement statement(session, sql);
    statement.bindAll(values...);
    statement.execute();
}

// Runs a statement that returns no rows; the rows it changed.
template <class... Values>
long long executeCounted(Poco::Data::Session& session, const std::string& sql, const Values&... values)
{
    executeStatement(session, sql, values...);
    return rowsChangedBy(sqliteHandleOf(session));
}

} // namespace zarv::data
