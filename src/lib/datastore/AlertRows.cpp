/*
 * Keeps an alert as one text row plus a date row per UTC day on which it was raised. Raising finds
 * or adds the text first, because the date row needs its id; both deletes handle date rows before
 * texts. Nothing here begins a transaction, so a caller that needs the statements to succeed or
 * fail together must open one first.
 */
#include "datastore/AlertRows.h"

#include "sqliteutils/ColumnBinding.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kSelectAlertRows = "SELECT at.id, at.type, ad.date, at.description, at.link, at.linkDescription, "
                                     "at.key FROM AlertText at join AlertDate ad on at.id = ad.a_id";

namespace {

// The id of the single-column select's one row, or -1.
template <class... Values>
Poco::Int64 selectId(Poco::Data::Session& session, const std::string& sql, const Values&... values) {
    Poco::Int64 id = -1;
    Poco::Data::Statement select(session);
    select << sql;
    (select, ..., bind(values));
    select, into(id), limit(1);
    return select.execute() == 0 ? -1 : id;
}

} // namespace

Poco::Int64 raiseAlertRows(Poco::Data::Session& session, const std::string& link, const std::string& linkDescription,
                           const std::string& key, AlertType type, const std::string& message) {
    const int alertType = type;
    Poco::Int64 id =
        selectId(session, "select id from AlertText where type = ? and description = ?", alertType, dbText(message));
    if (id == -1) {
        session << "INSERT INTO AlertText(type, link, linkDescription, description, key) VALUES(?,?,?,?,?)",
            bind(alertType), bind(dbText(link)), bind(dbText(linkDescription)), bind(dbText(message)),
            bind(dbText(key)), now;
        // SQLite keeps this id per connection, so it must be read on the same session before any
        // other insert.
        session << "select last_insert_rowid()", into(id), now;
    }
    // Yesterday's row doesn't match, so an alert raised on two days has two date rows and is
    // listed twice.
    const Poco::Int64 todaysDate = selectId(
        session, "select rowid from AlertDate where a_id = ? and date > (select strftime('%s','now','start of day'))",
        id);
    if (todaysDate != -1) {
        // Days become seconds with a fraction: a julianday of 2440588.0 gives 0.5 * 86400 =
        // 43200.0.
        session << "update AlertDate set date = (julianday('now') - 2440587.5)*86400.0 where rowid = ?",
            bind(todaysDate), now;
    } else {
        session << "insert into AlertDate (a_id) values (?)", bind(id), now;
    }
    return id;
}

void deleteAlertRowsByKey(Poco::Data::Session& session, const std::string& key) {
    // The subquery finds the ids through the texts; with those deleted first it would match no
    // date row.
    session << "delete from AlertDate where a_id in (select id from AlertText where key = ?)", bind(dbText(key)), now;
    session << "delete from AlertText where key = ?", bind(dbText(key)), now;
}

void purgeOldAlertRows(Poco::Data::Session& session) {
    // Run on the 10th at 15:00 UTC, the cut-off is the 3rd at 00:00, so rows of the 3rd stay.
    session << "delete from AlertDate where date < (select strftime('%s','now','start of day', '-7 days'))", now;
    session << "delete from AlertText where id not in (select a_id from AlertDate)", now;
}

} // namespace zarv::data
