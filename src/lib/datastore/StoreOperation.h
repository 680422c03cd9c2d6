#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <string>
#include <type_traits>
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

// Runs a select whose parameters are `values` (bound in order) into one
// record; `row` is only assigned when a row was read. True when one was.
template <class Row, class... Values>
bool selectRow(Poco::Data::Session& session, const std::string& sql, Row& row, const Values&... values)
{
    Row read;
    Poco::Data::Statement select(session);
    select << sql;
    static_cast<void>((select, ..., Poco::Data::Keywords::bind(values)));
    select, Poco::Data::Keywords::into(read);
    if (select.execute() == 0)
        return false;
    row = read;
    return true;
}

// Runs a select into records appended to `rows` (which is not cleared).
template <class Rows, class... Values>
void appendRows(Poco::Data::Session& session, const std::string& sql, Rows& rows, const Values&... values)
{
    std::vector<typename Rows::value_type> read;
    Poco::Data::Statement select(session);
    select << sql;
    static_cast<void>((select, ..., Poco::Data::Keywords::bind(values)));
    select, Poco::Data::Keywords::into(read);
    select.execute();
    rows.insert(rows.end(), read.begin(), read.end());
}

} // namespace zarv::data
