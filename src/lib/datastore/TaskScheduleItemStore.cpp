/*
 * Stores when named tasks last ran, in a two-column table reached through a Poco session. Reads
 * run under runCatching and changes under runInTransaction, both wrapped in runLogged, so a
 * failure reaches the caller as false plus a trace line; createSchema alone rethrows. Records
 * travel to and from the table through the TypeHandler at the end, whose column order has to match
 * kTaskScheduleItemColumns. A name needs addRecord once before updateRecord has any effect on the
 * table.
 */
#include "datastore/TaskScheduleItemStore.h"

#include "datastore/StoreOperation.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>
#include <Poco/Timezone.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kTaskScheduleItemTable = "TaskScheduleItem";
const std::string kTaskScheduleItemNameColumn = "name";
const std::string kTaskScheduleItemLastRunColumn = "lastrundatetime";
// Joined from the constants above, so it must stay below them: within one source file such strings
// are initialised from top to bottom.
const std::string kTaskScheduleItemColumns = kTaskScheduleItemNameColumn + ", " + kTaskScheduleItemLastRunColumn;

namespace {

const std::string& selectAllSql()
{
    static const std::string sql = "SELECT " + kTaskScheduleItemColumns + " FROM " + kTaskScheduleItemTable;
    return sql;
}

const std::string& byNameSql()
{
    // Starts with a space because it is appended straight after a table name or a SET clause.
    static const std::string sql = " WHERE " + kTaskScheduleItemNameColumn + " = ?";
    return sql;
}

// Runs one store operation; a caught exception is kept and followed by the
// operation's own failure line.
template <class Operation>
bool runLogged(const char* failureLine, Operation&& operation)
{
    // Nothing is caught here: the operation has to report failure as false, which is what writes
    // the line. An exception escaping the operation would skip it.
    if (operation())
        return true;
    logTrace(failureLine);
    return false;
}

std::string formatLogTime(const Poco::DateTime& time)
{
    // %H is the 24-hour clock and %i the milliseconds in three digits, so the default record date
    // prints as "1985-01-01 at 00:00:00.000".
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%d at %H:%M:%S.%i");
}

} // namespace

void TaskScheduleItem::logMe() const
{
    try {
        logTracef("--- TaskScheduleItem --------------------------------------------");
        logTrace("            name:[" + name + "]");
        logTrace(" lastRunDateTime:[" + formatLogTime(lastRunDateTime) + "] (UTC time)");
        // tzd() is the current offset from UTC in seconds, daylight saving included. With an
        // offset of 3600, a run at 12:00 UTC is logged as 13:00 local time.
        const Poco::DateTime local = lastRunDateTime + Poco::Timespan(Poco::Timezone::tzd(), 0);
        logTrace("                :[" + formatLogTime(local) + "] (Local time)");
        logTrace(std::string("           valid:[") + (valid ? "1" : "0") + "]");
        logTracef("-----------------------------------------------------------------");
    } catch (const Poco::Exception& e) {
        logTrace("TaskScheduleItemStore::logMe: Exception. Text follows.");
        logException(e);
    }
}

void logTaskScheduleItems(const std::list<TaskScheduleItem>& items)
{
    for (const TaskScheduleItem& item : items)
        item.logMe();
}

TaskScheduleItemStore::TaskScheduleItemStore(Poco::Data::Session* session) : BaseStore(session) {}

void TaskScheduleItemStore::getTableNames(std::vector<std::string>& names)
{
    names.push_back(kTaskScheduleItemTable);
}

int TaskScheduleItemStore::getLatestVersion(const std::string&) { return 1; }

void TaskScheduleItemStore::createSchema(const std::string& table)
{
    try {
        // The UNIQUE constraint is what makes addRecord fail on a name already present, and what
        // lets the other methods treat a name as the key of a single row. IF NOT EXISTS makes a
        // repeated call harmless to existing rows.
        session() << "CREATE TABLE IF NOT EXISTS " + table + " (" + kTaskScheduleItemNameColumn + " TEXT, " +
                         kTaskScheduleItemLastRunColumn + " INT, " + "UNIQUE(" + kTaskScheduleItemNameColumn + ")" +
                         ")",
            now;
    } catch (const Poco::Exception&) {
        // Passed on: a table that was not made must not be recorded as made.
        logTrace("TaskScheduleItemStore::createSchema: Exception Exit.");
        throw;
    }
}

// Empty because getLatestVersion reports 1, the first layout. Raising that number means adding the
// matching step here.
void TaskScheduleItemStore::upgradeSchema(const std::string&, int) {}

bool TaskScheduleItemStore::recordExists(const TaskScheduleItem& item)
{
    Poco::Int64 count = 0;
    const bool read = runLogged("TaskScheduleItemStore::recordExists: Exception Exit.", [&] {
        return runCatching(*this, [&] {
            session() << "SELECT COUNT(*) FROM " + kTaskScheduleItemTable + byNameSql(), bind(dbText(item.name)),
                into(count), now;
        });
    });
    // A failed read also gives false, so false alone doesn't prove that the name is free;
    // addRecord still relies on the constraint for that.
    return read && count > 0;
}

bool TaskScheduleItemStore::addRecord(const TaskScheduleItem& item)
{
    return runLogged("TaskScheduleItemStore::addRecord: Exception Exit.", [&] {
        return runInTransaction(*this, session(), [&] {
            // The single bind fills both placeholders, since the TypeHandler writes two columns:
            // the name, then the date.
            session() << "INSERT INTO " + kTaskScheduleItemTable + " (" + kTaskScheduleItemColumns +
                             ") VALUES (?, ?)",
                bind(item), now;
        });
    });
}

bool TaskScheduleItemStore::updateRecord(const TaskScheduleItem& item)
{
    return runLogged("TaskScheduleItemStore::updateRecord: Exception Exit.", [&] {
        return runInTransaction(*this, session(), [&] {
            // Placeholders are filled by position, and SET comes before WHERE, so the date has to
            // be bound before the name. Swapping them would look for a row named after the date.
            session() << "UPDATE " + kTaskScheduleItemTable + " SET " + kTaskScheduleItemLastRunColumn + " = ? " +
                             byNameSql(),
                bind(dbDate(item.lastRunDateTime)), bind(dbText(item.name)), now;
        });
    });
}

bool TaskScheduleItemStore::removeRecord(const TaskScheduleItem& item)
{
    return runLogged("TaskScheduleItemStore::removeRecord: Exception Exit.", [&] {
        return runInTransaction(*this, session(), [&] {
            // Also succeeds when no row has that name, as deleting zero rows raises no exception.
            session() << "DELETE FROM " + kTaskScheduleItemTable + byNameSql(), bind(dbText(item.name)), now;
        });
    });
}

bool TaskScheduleItemStore::getAllRecords(std::list<TaskScheduleItem>& items)
{
    return runLogged("TaskScheduleItemStore::getAllRecords: Exception Exit.",
                     [&] { return runCatching(*this, [&] { appendRows(session(), selectAllSql(), items); }); });
}

bool TaskScheduleItemStore::getRecord(TaskScheduleItem& item)
{
    // Covers a failed count too, so an unreadable table also clears the valid flag.
    if (!recordExists(item)) {
        item.valid = false;
        return false;
    }
    return runLogged("TaskScheduleItemStore::getRecord: Exception Exit.", [&] {
        return runCatching(*this, [&] {
            TaskScheduleItem read;
            // A row removed since the count leaves the record as it was.
            if (!selectRow(session(), selectAllSql() + byNameSql(), read, dbText(item.name)))
                read = item;
            // Assigned only after the select has finished, so an exception during the read leaves
            // the caller's record unchanged.
            item = read;
            item.valid = true;
        });
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::TaskScheduleItem;

void TypeHandler<TaskScheduleItem>::bind(std::size_t pos, const TaskScheduleItem& item, AbstractBinder::Ptr binder,
                                         AbstractBinder::Direction dir)
{
    // Writes as many columns as size() announces, in the order of the column list used by the
    // INSERT. A new field has to be added to bind, prepare, extract, size() and that list
    // together.
    zarv::data::ColumnWriter(pos, binder, dir) << item.name << item.lastRunDateTime;
}

void TypeHandler<TaskScheduleItem>::prepare(std::size_t pos, const TaskScheduleItem& item,
                                            AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << item.name << item.lastRunDateTime;
}

void TypeHandler<TaskScheduleItem>::extract(std::size_t pos, TaskScheduleItem& item, const TaskScheduleItem&,
                                            AbstractExtractor::Ptr extractor)
{
    // The second arguments to read come from a newly built record, with an empty name and 1
    // January 1985, not from the unnamed defaults parameter.
    const TaskScheduleItem fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(item.name, fresh.name)
        .read(item.lastRunDateTime, fresh.lastRunDateTime);
    item.valid = true;
}

} // namespace Poco::Data
