/*
 * Keeps the event log of a backup database: it appends formatted messages, reads them back whole,
 * by date range or as a short recent list, and removes old ones. The select list and the three
 * TypeHandler functions at the end share one column order, so a new column has to be added to all
 * of them and to the schema. Adding an event runs in a transaction and notifies listeners after
 * it; purging is the one operation here that lets its exceptions out to the caller.
 */
#include "datastore/EventLogStore.h"

#include "utils/MessageFormat.h"
#include "datastore/StoreOperation.h"
#include "utils/NotificationCenter.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <cstdarg>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kEventLogColumns = "rowid, type, date, entry";

namespace {

const std::string kTable = "EventLog";
const std::string kSelect = "SELECT " + kEventLogColumns + " FROM EventLog";
constexpr Poco::Int64 kRecentEventsSeconds = 259200; // three days
constexpr std::size_t kRecentEventsLimit = 12;

const std::string kCreateVersion1 = "CREATE TABLE IF NOT EXISTS EventLog (  type int NOT NULL default 1,   date int "
                                    "NOT NULL DEFAULT (strftime('%s','now')),   entry TEXT NOT NULL) ";

void emitEventLogChanged()
{
    // Without a notification centre the event is stored all the same and nobody is told.
    if (auto center = getBackupNotificationCenter())
        center->eventLogChanged();
}

} // namespace

EventLogStore::EventLogStore(Poco::Data::Session* session) : BaseStore(session) {}

void EventLogStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

// Equal to the last case of upgradeSchema; a new schema step has to raise both.
int EventLogStore::getLatestVersion(const std::string&) { return 4; }

// Creates the layout of version 1, whose date is an int. The cases of upgradeSchema lead from
// there to the present one.
void EventLogStore::createSchema(const std::string&) { session() << kCreateVersion1, now; }

void EventLogStore::upgradeSchema(const std::string&, int version)
{
    // Each step drops the table and creates it anew, so events logged under the earlier layout are
    // not carried over.
    switch (version) {
    case 2:
        session() << "DROP TABLE EventLog;", now;
        session() << "CREATE TABLE IF NOT EXISTS EventLog (  backupPlanGUID TEXT,   date DATE DEFAULT "
                     "(strftime('%s','now')),   entry TEXT NOT NULL,   FOREIGN KEY(backupPlanGUID) REFERENCES "
                     "BackupPlan(backupPlanGUID) on delete set null)",
            now;
        break;
    case 3:
        session() << "DROP TABLE EventLog;", now;
        session() << kCreateVersion1, now;
        break;
    case 4:
        session() << "DROP TABLE if exists EventLog;", now;
        // The default turns the Julian day into seconds since 1970 with a fraction: day 2440588.5
        // minus 2440587.5 is 1, times 86400 gives 86400.0.
        session() << "CREATE TABLE IF NOT EXISTS EventLog (  type int NOT NULL default 1,   date double NOT NULL "
                     "DEFAULT ((julianday('now') - 2440587.5)*86400.0),   entry TEXT NOT NULL) ",
            now;
        break;
    default:
        break;
    }
}

bool EventLogStore::addEvent(EventLogEntry::EventType type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    // A message that cannot be formatted is neither stored nor announced.
    if (!message)
        return false;
    const int eventType = type;
    const bool added = runInTransaction(*this, session(), [&] {
        // OR FAIL: no statement journal (see StoredFileVersionStore's statements).
        session() << "INSERT OR FAIL INTO EventLog(type, entry) VALUES(?,?)", bind(eventType), bind(dbText(*message)), now;
    });
    // Sent after the transaction, so a listener that reads the log at once finds the new row.
    if (added)
        emitEventLogChanged();
    return added;
}

bool EventLogStore::getEvents(std::vector<EventLogEntry>& events)
{
    return runCatching(*this, [&] { appendRows(session(), kSelect, events); });
}

bool EventLogStore::getEventsBetween(std::vector<EventLogEntry>& events, const Poco::DateTime& from,
                                     const Poco::DateTime& to)
{
    return runCatching(*this, [&] {
        // Stored dates have fractions while the bounds are whole seconds: with an upper bound of
        // 100, an event at 100.4 is left out.
        appendRows(session(), kSelect + " where date >= ? and date <= ?", events, dbDate(from), dbDate(to));
    });
}

bool EventLogStore::getRecentEvents(std::vector<EventLogEntry>& events)
{
    return runCatching(*this, [&] {
        const Poco::Int64 since = Poco::Timestamp().epochTime() - kRecentEventsSeconds;
        // Rows are collected apart and appended after the query has succeeded, so a failure leaves
        // the caller's list as it was.
        std::vector<EventLogEntry> read;
        Poco::Data::Statement select(session());
        // The limit cuts after sorting newest first, so the rows left out are the older ones.
        select << kSelect + " where date > ? order by date desc", bind(since), into(read), limit(kRecentEventsLimit);
        select.execute();
        events.insert(events.end(), read.begin(), read.end());
    });
}

void EventLogStore::purgeOldEvents()
{
    PocoTransactionHelper transaction(session());
    // strftime gives text, which SQLite converts to a number for the comparison because the date
    // column is numeric. Run on the 20th at 15:00 UTC, this deletes what is dated before 00:00 on
    // the 6th.
    session() << "delete from EventLog where date < (select strftime('%s','now','start of day', '-14 days'))", now;
    transaction.commit();
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::EventLogEntry;

void TypeHandler<EventLogEntry>::bind(std::size_t pos, const EventLogEntry& event, AbstractBinder::Ptr binder,
                                      AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << event.rowid << static_cast<int>(event.type) << event.date
                                               << event.entry;
}

void TypeHandler<EventLogEntry>::prepare(std::size_t pos, const EventLogEntry& event,
                                         AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << event.rowid << static_cast<int>(event.type) << event.date
                                                << event.entry;
}

void TypeHandler<EventLogEntry>::extract(std::size_t pos, EventLogEntry& event, const EventLogEntry&,
                                         AbstractExtractor::Ptr extractor)
{
    // Defaults come from a new entry, not from the ones passed in.
    const EventLogEntry fresh;
    int type = fresh.type;
    zarv::data::ColumnReader(pos, extractor)
        .read(event.rowid, fresh.rowid)
        .read(type, static_cast<int>(fresh.type))
        .read(event.date, fresh.date)
        .read(event.entry, fresh.entry);
    // The enum's underlying type is int, so a stored 3, which has no enumerator, is kept as it is.
    event.type = static_cast<EventLogEntry::EventType>(type);
    // Not a column: cleared so that a reused object does not keep the value of an earlier row.
    event.vaultringID = fresh.vaultringID;
}

} // namespace Poco::Data
