/*
 * Stores the backup's own alerts and remembers which storage alerts were dismissed. A raised alert
 * is formatted, written together with an event log entry in one transaction, and announced to the
 * notification center once that succeeded. Reads go through the type handler at the end, whose
 * column order must match the shared alert select. Dismissals apply only to entries built from a
 * storage alert, and compare the time of dismissal with the alert's date.
 */
#include "datastore/BackupAlertStore.h"

#include "datastore/AlertRows.h"
#include "utils/MessageFormat.h"
#include "datastore/StoreOperation.h"
#include "utils/NotificationCenter.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <cstdarg>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kAlertText = "AlertText";
const std::string kAlertDate = "AlertDate";
const std::string kAlertsDismissed = "AlertsDismissed";

// The three create texts are the version 1 layouts. An existing table is left as it is, so a
// changed column here reaches only databases without that table; others need a step in
// upgradeSchema.
const std::string kCreateAlertsDismissed =
    "CREATE TABLE if not exists AlertsDismissed (  vrid int NOT NULL,   storage_id int NOT NULL,  date int NOT NULL "
    "DEFAULT (strftime('%s','now')),   CONSTRAINT c1 UNIQUE (vrid, storage_id))";
// AUTOINCREMENT never hands out a deleted alert's id again, so a leftover date row can't attach
// itself to a newer alert.
const std::string kCreateAlertText =
    "create table if not exists AlertText(  id INTEGER PRIMARY KEY AUTOINCREMENT,  type int NOT NULL default 1,   "
    "description TEXT,   link TEXT,   linkDescription TEXT default '',  key TEXT,  CONSTRAINT uniquealert unique "
    "(type, description, link, linkDescription, key))";
// a_id must stay NOT NULL: a single NULL would make the purge's "not in" match no text at all.
const std::string kCreateAlertDate =
    "create table if not exists AlertDate(  a_id int not null,  date int NOT NULL DEFAULT (strftime('%s','now')),   "
    "FOREIGN KEY(a_id) REFERENCES AlertText(id) on delete cascade)";

void emitAlertsChanged()
{
    if (auto center = getBackupNotificationCenter())
        center->alertsChanged();
}

// The id of the single-column select's one row, or `none`.
template <class... Values>
Poco::Int64 selectId(Poco::Data::Session& session, const std::string& sql, Poco::Int64 none, const Values&... values)
{
    Poco::Int64 id = none;
    Poco::Data::Statement select(session);
    select << sql;
    (select, ..., bind(values));
    select, into(id), limit(1);
    return select.execute() == 0 ? none : id;
}

} // namespace

// Sets the flag and the ring id that isAlertDismissed needs; the id is the storage alert's, not
// one of this store's AlertText.
AlertEntry::AlertEntry(const StorageAlertEntry& storageAlert)
    : id(storageAlert.id),
      fromStorage(true),
      type(storageAlert.type),
      date(storageAlert.date),
      key(storageAlert.key),
      text(storageAlert.text),
      link(storageAlert.link),
      linkDescription(storageAlert.linkDescription),
      vaultringID(storageAlert.vaultringID)
{
}

BackupAlertStore::BackupAlertStore(Poco::Data::Session* session) : BaseStore(session) {}

void BackupAlertStore::getTableNames(std::vector<std::string>& names)
{
    names.push_back(kAlertText);
    names.push_back(kAlertDate);
    names.push_back(kAlertsDismissed);
}

// One number serves all three tables. Raising it also needs a new branch in upgradeSchema, which
// ignores every version but 3.
int BackupAlertStore::getLatestVersion(const std::string&) { return 3; }

void BackupAlertStore::createSchema(const std::string& table)
{
    // Version 1 of all three tables comes with "AlertText"; the other two only
    // make sure they are there.
    if (table == kAlertText) {
        session() << kCreateAlertsDismissed, now;
        session() << kCreateAlertText, now;
        session() << kCreateAlertDate, now;
        session() << "drop table if exists alerts", now;
    } else if (table == kAlertDate) {
        session() << kCreateAlertDate, now;
    } else if (table == kAlertsDismissed) {
        session() << kCreateAlertsDismissed, now;
    }
}

void BackupAlertStore::upgradeSchema(const std::string& table, int version)
{
    if (version != 3)
        return;
    // The table is replaced, not converted, so earlier dismissals are lost. As text, a ring id
    // made of digits is no longer stored as a number.
    if (table == kAlertsDismissed) {
        session() << "drop TABLE if exists AlertsDismissed", now;
        session() << "CREATE TABLE AlertsDismissed (  vrid text NOT NULL,   storage_id int NOT NULL,  date REAL NOT "
                     "NULL DEFAULT ((julianday('now') - 2440587.5)*86400.0),   CONSTRAINT c1 UNIQUE (vrid, "
                     "storage_id))",
            now;
    } else if (table == kAlertDate) {
        // Existing date rows go too: older texts are not listed until raised again, and a purge
        // before that removes them. Fractions of a second let a dismissal at 1000.7 count as later
        // than an alert at 1000.2, where whole seconds would make them equal.
        session() << "drop TABLE if exists AlertDate", now;
        session() << "create table AlertDate(  a_id int not null,  date REAL NOT NULL DEFAULT ((julianday('now') - "
                     "2440587.5)*86400.0),   FOREIGN KEY(a_id) REFERENCES AlertText(id) on delete cascade)",
            now;
    }
}

bool BackupAlertStore::addAlert(const std::string& link, const std::string& linkDescription, const std::string& key,
                                AlertType type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    // A message that can't be formatted gives false before the database is touched. Finished text
    // belongs in addAlertMessage, where a percent sign has no special meaning.
    return message && addAlertMessage(link, linkDescription, key, type, *message);
}

bool BackupAlertStore::addAlertMessage(const std::string& link, const std::string& linkDescription,
                                       const std::string& key, AlertType type, const std::string& message)
{
    const bool added = runInTransaction(*this, session(), [&] {
        raiseAlertRows(session(), link, linkDescription, key, type, message);
        // This store doesn't create EventLog, so the table must already exist on the connection.
        // Each raise adds an entry here, even when the alert's text and date rows were only
        // reused.
        session() << "INSERT INTO EventLog(type, entry) VALUES(?,?)", bind(static_cast<int>(type)),
            bind(dbText(message)), now;
    });
    if (added)
        emitAlertsChanged();
    return added;
}

bool BackupAlertStore::getAlerts(std::vector<AlertEntry>& alerts)
{
    return runCatching(*this, [&] {
        // The select has no ORDER BY, so callers must not rely on the order of the rows.
        appendRows(session(), kSelectAlertRows, alerts);
    });
}

bool BackupAlertStore::deleteAlert(Poco::Int64 id)
{
    const bool deleted = runCatching(*this, [&] {
        session() << "delete from AlertText where id = ?", bind(id), now;
        // Deleted explicitly because SQLite cascades only while foreign key enforcement is on. An
        // id that matches nothing is no error, and the change is still announced.
        session() << "delete from AlertDate where a_id = ?", bind(id), now;
    });
    if (deleted)
        emitAlertsChanged();
    return deleted;
}

bool BackupAlertStore::deleteAlertsWithKey(const std::string& key)
{
    const bool deleted = runCatching(*this, [&] { deleteAlertRowsByKey(session(), key); });
    if (deleted)
        emitAlertsChanged();
    return deleted;
}

bool BackupAlertStore::dismissAlert(const std::string& vaultringID, Poco::Int64 storageAlertID)
{
    return runCatching(*this, [&] {
        // The unique pair makes a second dismissal replace the first, and the omitted date takes
        // its default, the current time.
        session() << "REPLACE INTO AlertsDismissed (vrid, storage_id) values (?,?)", bind(dbText(vaultringID)),
            bind(storageAlertID), now;
    });
}

bool BackupAlertStore::isAlertDismissed(const AlertEntry& alert)
{
    if (!alert.fromStorage)
        return false;
    Poco::Int64 found = 0;
    const bool read = runCatching(*this, [&] {
        // A dismissal holds only until the alert is raised again: dismissed at 1500, an alert
        // dated 1000 is hidden, but dated 2000 it shows. Equal times don't count as dismissed.
        found = selectId(session(), "SELECT 1 from AlertsDismissed where vrid = ? and storage_id = ? and date > ?", 0,
                         alert.vaultringID.toString(), alert.id, alert.date);
    });
    return read && found == 1;
}

void BackupAlertStore::purgeOldAlerts()
{
    // Unlike the other writes here, this one lets exceptions through to the caller; the guard then
    // rolls back whatever it began.
    PocoTransactionHelper transaction(session());
    purgeOldAlertRows(session());
    // Dismissals are kept for 14 days, longer than the seven of an alert's date row, since losing
    // one while its alert is still listed would show that alert again.
    session() << "delete from AlertsDismissed where date < (select strftime('%s','now','start of day', '-14 days'))",
        now;
    transaction.commit();
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::AlertEntry;

void TypeHandler<AlertEntry>::bind(std::size_t pos, const AlertEntry& alert, AbstractBinder::Ptr binder,
                                   AbstractBinder::Direction dir)
{
    // Seven columns in the order of kSelectAlertRows; prepare and extract must keep the same
    // order.
    zarv::data::ColumnWriter(pos, binder, dir) << alert.id << static_cast<int>(alert.type) << alert.date << alert.text
                                               << alert.link << alert.linkDescription << alert.key;
}

void TypeHandler<AlertEntry>::prepare(std::size_t pos, const AlertEntry& alert, AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << alert.id << static_cast<int>(alert.type) << alert.date
                                                << alert.text << alert.link << alert.linkDescription << alert.key;
}

void TypeHandler<AlertEntry>::extract(std::size_t pos, AlertEntry& alert, const AlertEntry&,
                                      AbstractExtractor::Ptr extractor)
{
    zarv::data::readAlertColumns(pos, alert, extractor);
    // These two have no column. They are reset because the caller's record may hold values from an
    // earlier use.
    alert.fromStorage = false;
    alert.vaultringID = zarv::VaultRingID();
}

} // namespace Poco::Data
