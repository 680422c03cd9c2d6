/*
 * Turns a plan's schedule into its next run time and stores schedules in SQLite. A lookup by plan
 * flows from getNextRunTime through the table read into computeNextRunTime, where the first entry
 * picks interval or time-of-day arithmetic. The calculation itself touches no database, and one
 * overload takes the current time as an argument, so it can be run for a fixed moment. Writes
 * replace a plan's rows inside one transaction. The TypeHandler at the end maps an entry to three
 * columns, and its order has to match the column lists in the SQL here.
 */
#include "datastore/ScheduleEntryStore.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/StoreOperation.h"
#include "utils/SchedulingClock.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>
#include <Poco/Timespan.h>

#include <algorithm>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

// The SQL strings below spell the table name out themselves, so a rename has to change them as
// well as this constant.
const std::string kTable = "ScheduleEntry";
constexpr Poco::Int32 kLastMinuteOfDay = 24 * 60 - 1;

// Poco's two-argument Timespan takes seconds and microseconds, hence the factor 60.
Poco::Timespan minutes(Poco::Int64 count) { return Poco::Timespan(count * 60, 0); }

} // namespace

// Filters on the range alone and ignores the entry's type. Values 1080, 540, 540, 1500 come out as
// 540, 1080.
std::vector<Poco::Int32> timeOfDayMinutes(const std::vector<ScheduleEntry>& entries)
{
    std::vector<Poco::Int32> values;
    for (const ScheduleEntry& entry : entries) {
        if (entry.value >= 0 && entry.value <= kLastMinuteOfDay)
            values.push_back(entry.value);
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first;
    // nextTimeOfDayRunTime's binary search needs the order too.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

Poco::LocalDateTime nextIntervalRunTime(Poco::Int32 interval, const Poco::LocalDateTime& now)
{
    const Poco::LocalDateTime midnight(now.year(), now.month(), now.day());
    const Poco::Int64 elapsed = (now - midnight).totalMinutes();
    // Whole intervals already begun since midnight, plus one. With interval 90 at 10:15, elapsed
    // is 615, 615 / 90 = 6, and 7 * 90 = 630 gives 10:30. At 10:30 itself the quotient is 7, so
    // the result moves on to minute 720, 12:00. A long interval can pass midnight: 1000 at 17:00
    // gives minute 2000.
    Poco::LocalDateTime next = midnight + minutes((elapsed / interval + 1) * Poco::Int64(interval));
    while (next < now)
        next += minutes(interval);
    return next;
}

// Tomorrow is the next calendar day, not 24 hours on: the day the clocks
// change has 23 or 25 hours.
bool nextTimeOfDayRunTime(const std::vector<Poco::Int32>& ascendingMinutes, const Poco::LocalDateTime& now,
                          Poco::LocalDateTime& next, Poco::Int32& minute)
{
    // next and minute are written only when a run is found, so every false return leaves the
    // caller's values alone.
    if (ascendingMinutes.empty())
        return false;
    const Poco::Timestamp nowInstant = instantOf(now);
    const Poco::Int32 currentMinute = now.hour() * 60 + now.minute();
    // A plain calendar date without a time zone: adding one day rolls over months and years, and
    // no clock change can shift it.
    Poco::DateTime day(now.year(), now.month(), now.day());
    // upper_bound finds the first minute strictly greater than the current one. With 540 and 1080
    // at 09:00:30 the current minute is 540, so the search gives 1080, 18:00. At 18:00 it gives
    // the end, and the loop goes on to 540 of the next day.
    auto candidate = std::upper_bound(ascendingMinutes.begin(), ascendingMinutes.end(), currentMinute);
    // Today's later minutes, then the next days' (a minute of the hour the
    // clocks go back, read after its second pass, gives way to them).
    for (int days = 0; days < 3; ++days) {
        for (; candidate != ascendingMinutes.end(); ++candidate) {
            const Poco::Timestamp at = wallClockInstant(day.year(), day.month(), day.day(), *candidate, nowInstant);
            // Compared as instants, because a later minute on the wall clock need not be a later
            // moment when the clocks go back.
            if (at > nowInstant) {
                minute = *candidate;
                // LocalDateTime built from a DateTime takes it as UTC and converts it to local
                // time.
                next = Poco::LocalDateTime(Poco::DateTime(at));
                return true;
            }
        }
        day += Poco::Timespan(1, 0, 0, 0, 0);
        // From the second day on, the whole list is open again, starting at its smallest minute.
        candidate = ascendingMinutes.begin();
    }
    return false;
}

bool ScheduleEntry::isValid() const
{
    return (type == kInterval && value >= 1) || (type == kTimeOfDay && value >= 0 && value <= kLastMinuteOfDay);
}

// Reads the clock once and hands it on, so the whole calculation works with a single current time.
bool computeNextRunTime(const std::vector<ScheduleEntry>& entries, Poco::LocalDateTime& next)
{
    return computeNextRunTime(entries, localNow(), next);
}

bool computeNextRunTime(const std::vector<ScheduleEntry>& entries, const Poco::LocalDateTime& now,
                        Poco::LocalDateTime& next)
{
    if (entries.empty())
        return false;
    const ScheduleEntry& first = entries.front();
    // Any type other than kInterval is handled as times of day. In this mode all entries count; in
    // interval mode only the first one does.
    if (first.type != ScheduleEntry::kInterval) {
        Poco::Int32 minute = 0;
        return nextTimeOfDayRunTime(timeOfDayMinutes(entries), now, next, minute);
    }
    if (first.value < 1) // an interval that never advances has no next run
        return false;
    next = nextIntervalRunTime(first.value, now);
    return true;
}

ScheduleEntryStore::ScheduleEntryStore(Poco::Data::Session* session) : BaseStore(session) {}

void ScheduleEntryStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int ScheduleEntryStore::getLatestVersion(const std::string&) { return 1; }

// The UNIQUE constraint makes the schedule a set: one plan cannot hold the same type and value
// twice.
void ScheduleEntryStore::createSchema(const std::string&)
{
    session() << "CREATE TABLE IF NOT EXISTS ScheduleEntry (backupPlanGUID TEXT NOT NULL, type INT NOT NULL, value "
                 "INT NOT NULL, UNIQUE(backupPlanGUID, type, value), FOREIGN KEY(backupPlanGUID) REFERENCES "
                 "BackupPlan(backupPlanGUID))",
        now;
}

// Version 1 is the latest, so there is no older layout to convert.
void ScheduleEntryStore::upgradeSchema(const std::string&, int) {}

bool ScheduleEntryStore::getScheduleEntries(const std::string& backupPlanGUID, std::vector<ScheduleEntry>& entries)
{
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT backupPlanGUID, type, value FROM ScheduleEntry WHERE backupPlanGUID = ?",
                   entries, dbText(backupPlanGUID));
    });
}

bool ScheduleEntryStore::setScheduleEntries(const std::string& backupPlanGUID,
                                            const std::vector<ScheduleEntry>& entries)
{
    return runInTransaction(*this, session(), [&] {
        // bind() keeps its own copy of the value, which a temporary such as dbText's result needs;
        // use() would only hold a reference.
        session() << "DELETE FROM ScheduleEntry WHERE backupPlanGUID = ?", bind(dbText(backupPlanGUID)), now;
        // Poco refuses to bind an empty container, so an empty schedule stops here. The body
        // returns void, so runInTransaction still commits the deletion.
        if (entries.empty())
            return;
        for (const ScheduleEntry& entry : entries) {
            if (!entry.isValid())
                throw Poco::Data::DataException("Invalid schedule entry, type =" + std::to_string(entry.type) +
                                                " value = " + std::to_string(entry.value));
        }
        // Binding the vector runs the insert once per entry. A repeated entry breaks the UNIQUE
        // constraint and fails the whole replacement.
        session() << "INSERT INTO ScheduleEntry(backupPlanGUID, type, value) VALUES(?, ?, ?)", bind(entries), now;
    });
}

bool ScheduleEntryStore::deleteScheduleEntriesForPlan(const BackupPlan& plan)
{
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM ScheduleEntry WHERE backupPlanGUID = ?", bind(dbText(plan.backupPlanGUID)), now;
    });
}

bool ScheduleEntryStore::getNextRunTime(const std::string& backupPlanGUID, Poco::LocalDateTime& next)
{
    std::vector<ScheduleEntry> entries;
    if (!getScheduleEntries(backupPlanGUID, entries))
        return false;
    return computeNextRunTime(entries, next);
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::ScheduleEntry;

// The order backupPlanGUID, type, value has to match the INSERT's column list, and the number of
// columns has to match size().
void TypeHandler<ScheduleEntry>::bind(std::size_t pos, const ScheduleEntry& entry, AbstractBinder::Ptr binder,
                                      AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << entry.backupPlanGUID << entry.type << entry.value;
}

void TypeHandler<ScheduleEntry>::prepare(std::size_t pos, const ScheduleEntry& entry,
                                         AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << entry.backupPlanGUID << entry.type << entry.value;
}

void TypeHandler<ScheduleEntry>::extract(std::size_t pos, ScheduleEntry& entry, const ScheduleEntry&,
                                         AbstractExtractor::Ptr extractor)
{
    // A fresh entry supplies the default for each column, in place of the default record that Poco
    // passes in.
    const ScheduleEntry fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(entry.backupPlanGUID, fresh.backupPlanGUID)
        .read(entry.type, fresh.type)
        .read(entry.value, fresh.value);
}

} // namespace Poco::Data
