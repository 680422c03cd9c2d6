#pragma once

#include "datastore/BaseStore.h"

#include <Poco/LocalDateTime.h>
#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

class BackupPlan;

// One entry of a plan's schedule: every `value` minutes (type 1) or at the
// minute of the day `value` = hour * 60 + minute (type 2).
class ScheduleEntry {
public:
    enum Type : Poco::Int32 {
        kInterval = 1,
        kTimeOfDay = 2,
    };

    std::string backupPlanGUID;
    Poco::Int32 type = 0;
    Poco::Int32 value = 0;

    // Type 1 with value >= 1, or type 2 with 0 <= value <= 1439.
    bool isValid() const;
};

// The first point of the grid of `interval` minutes (>= 1) counted from
// today's local midnight in elapsed time that lies after the current minute.
Poco::LocalDateTime nextIntervalRunTime(Poco::Int32 interval, const Poco::LocalDateTime& now);
// The plan's times of day as minutes of the day: only 0..1439, ascending,
// each once.
std::vector<Poco::Int32> timeOfDayMinutes(const std::vector<ScheduleEntry>& entries);
// The first of the ascending minutes of the day after the current wall-clock
// minute, today; else the smallest one on the next calendar day; as the
// instant of that wall time (wallClockInstant), and never at or before now:
// such a minute gives way to the next one. `minute` receives the minute
// chosen; false for an empty list.
bool nextTimeOfDayRunTime(const std::vector<Poco::Int32>& ascendingMinutes, const Poco::LocalDateTime& now,
                          Poco::LocalDateTime& next, Poco::Int32& minute);

// The next run of a schedule, in local time; false (next untouched) for an
// empty schedule, or one whose entries cannot give a run (an interval below
// one minute, no time of day within 0..1439). The first entry decides the mode: an interval counts its
// multiples from today's midnight; times of day give the next listed minute
// today, else the earliest one tomorrow.
bool computeNextRunTime(const std::vector<ScheduleEntry>& entries, Poco::LocalDateTime& next);
// The same at a given current time.
bool computeNextRunTime(const std::vector<ScheduleEntry>& entries, const Poco::LocalDateTime& now,
                        Poco::LocalDateTime& next);

// The table ScheduleEntry: a plan's schedule is the set of its rows.
class ScheduleEntryStore : public BaseStore {
public:
    explicit ScheduleEntryStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Appends the plan's entries.
    bool getScheduleEntries(const std::string& backupPlanGUID, std::vector<ScheduleEntry>& entries);
    // Replaces the plan's whole schedule; an invalid entry leaves it as it was.
    // Each row takes the entry's own backupPlanGUID.
    bool setScheduleEntries(const std::string& backupPlanGUID, const std::vector<ScheduleEntry>& entries);
    // Part of a plan's deletion; joins the caller's transaction.
    bool deleteScheduleEntriesForPlan(const BackupPlan& plan);
    // False when the entries cannot be read or the plan has none.
    bool getNextRunTime(const std::string& backupPlanGUID, Poco::LocalDateTime& next);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::ScheduleEntry> {
public:
    static std::size_t size() { return 3; }
    static void bind(std::size_t pos, const zarv::data::ScheduleEntry& entry, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::ScheduleEntry& entry, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::ScheduleEntry& entry, const zarv::data::ScheduleEntry& defaultEntry,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
