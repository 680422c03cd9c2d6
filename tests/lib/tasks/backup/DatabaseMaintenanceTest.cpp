/*
 * Checks when the daily alert and event log purges are scheduled and what they delete. The first
 * part writes the time setting to the registry, sets a fake local time and compares the log lines
 * and the clock's records with a table of cases. The second part fills two catalogs with an old
 * and a fresh row per table, takes the first scheduled task from the fake clock and runs it
 * directly. The registry value outlives a test, so the table test removes it at its end. PurgeRuns
 * dates its rows by the real system time, not by the fake clock.
 */
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "TraceCapture.h"

#include "datastore/BackupAlertStore.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/EventLogStore.h"
#include "tasks/backup/DatabaseMaintenance.h"
#include "utils/RegistrySettings.h"

#include <Poco/File.h>

#include <ctime>
#include <optional>

namespace zarv::test {
namespace {

using namespace backup::tasks;
using namespace Poco::Data::Keywords;

// An empty optional deletes the value, which is how the default time is tested. A key that cannot
// be opened is skipped, as there is then nothing to delete through it.
void setScheduledTime(const std::optional<std::string>& value) {
    if (value) {
        ASSERT_TRUE(setMachineRegistryString("databaseStorageScheduledTime", *value));
        return;
    }
    platform::RegistryKey key;
    if (platform::RegistryKey::open(platform::Hive::Machine, kProductRegistryKey, key) == platform::RegistryStatus::Ok)
        key.deleteValue("databaseStorageScheduledTime");
}

class DatabaseMaintenance : public ::testing::Test {
protected:
    // A zone string without a daylight saving rule, five hours behind UTC all year. Local times in
    // the tests thus map to instants in the same way on any machine.
    ProcessTimeZone zone{"EST5"};
    InstalledFakeClock clock;
    TraceCapture trace;
};

TEST_F(DatabaseMaintenance, TheDailyTimeIsTheNextOccurrenceOfTheSetting) {
    const char* const invalid = "Invalid configuration value for databaseStorageScheduledTime = '%s'.  "
                                "Defaulting to 04:00 AM.";
    struct Case {
        std::optional<std::string> value;
        int hour, minute, second;
        int day;  // of June 2026 expected
        const char* shown;
        bool invalid;
    };
    // The day tells whether the time is still ahead. With 11:30 PM set, 23:10 gives the 10th and
    // 23:45 gives the 11th; without a setting, 04:00 applies, so 05:00 gives the 11th. Invalid
    // values fall back to 04:00 AM: no AM or PM, hour 13 or 0 on the twelve-hour clock, minute 61,
    // or two spaces before AM.
    const Case cases[] = {
        {std::nullopt, 3, 0, 0, 10, "04:00 AM", false},
        {std::nullopt, 5, 0, 0, 11, "04:00 AM", false},
        {"11:30 PM", 23, 10, 0, 10, "11:30 PM", false},
        {"11:30 PM", 23, 45, 0, 11, "11:30 PM", false},
        {"9:15 am", 9, 15, 30, 10, "09:15 AM", false},
        {"12:05 AM", 3, 0, 0, 11, "12:05 AM", false},
        {"12:30 PM", 3, 0, 0, 10, "12:30 PM", false},
        {"noon", 3, 0, 0, 10, "04:00 AM", true},
        {"4:00", 3, 0, 0, 10, "04:00 AM", true},
        {"13:00 PM", 3, 0, 0, 10, "04:00 AM", true},
        {"0:30 AM", 3, 0, 0, 10, "04:00 AM", true},
        {"4:61 AM", 3, 0, 0, 10, "04:00 AM", true},
        {"04:00  AM", 3, 0, 0, 10, "04:00 AM", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)") + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
        setScheduledTime(c.value);
        clock->clearRecords();
        clock->setLocalNow(2026, 6, 10, c.hour, c.minute, c.second);
        // The trace keeps the lines of earlier cases, so the count is taken before and compared
        // after. An invalid value adds two lines, one for each of the two schedule() calls.
        const std::size_t invalidLines = trace.count("Invalid configuration value");
        AlertMaintenance::schedule();
        EventLogMaintenance::schedule();

        const std::string day = "2026-06-" + std::to_string(c.day);
        EXPECT_TRUE(trace.hasLine("Alerts maintenance will occur on " + day + " at " + c.shown +
                                  ", and daily thereafter."));
        EXPECT_TRUE(trace.hasLine("Event log maintenance will occur on " + day + " at " + c.shown +
                                  ", and daily thereafter."));
        if (c.invalid) {
            char line[256];
            std::snprintf(line, sizeof line, invalid, c.value->c_str());
            EXPECT_TRUE(trace.hasLine(line));
        }
        EXPECT_EQ(invalidLines + (c.invalid ? 2 : 0), trace.count("Invalid configuration value"));

        const auto scheduled = clock->scheduled();
        ASSERT_EQ(4u, scheduled.size());
        // Each purge makes two entries for the same task object. The first fires once, 60 seconds
        // from now, and the second at the configured time, repeating after 86400000 ms, which is
        // 24 hours. Alerts hold entries 0 and 1, the event log 2 and 3.
        for (std::size_t n = 0; n < 4; n += 2) {
            EXPECT_EQ(clock->now() + 60 * Poco::Timestamp::resolution(), scheduled[n].time);
            EXPECT_EQ(0, scheduled[n].period);
            EXPECT_EQ(86400000, scheduled[n + 1].period);
            EXPECT_EQ(scheduled[n].task, scheduled[n + 1].task);
        }
        EXPECT_EQ(scheduled[1].time, scheduled[3].time);
        // The expected instant is built from local time, for example 2026-06-10 23:30 for "11:30
        // PM" at 23:10, and converted with the zone set above.
        const auto time = c.invalid || !c.value ? std::make_pair(4, 0) : *parseScheduledTime(*c.value);
        EXPECT_EQ(instantOf(Poco::LocalDateTime(2026, 6, c.day, time.first, time.second, 0)), scheduled[1].time);
    }
    setScheduledTime(std::nullopt);
}

TEST_F(DatabaseMaintenance, WithoutATimerNothingIsScheduled) {
    clock->setTimerPresent(false);
    // Both schedule functions are static and share a signature, so one loop covers them.
    for (auto schedule : {&AlertMaintenance::schedule, &EventLogMaintenance::schedule}) {
        try {
            schedule();
            ADD_FAILURE() << "scheduled without a timer";
        } catch (const Poco::Exception& e) {
            EXPECT_EQ("missing timer", e.message());
        }
    }
}

// Two catalogs with one row each dated well before and one of today, and a
// registered identity whose catalog file is gone.
class PurgeRuns : public DatabaseMaintenance {
protected:
    PurgeRuns() {
        const VaultRingID pool = newVaultRingID();
        gone = IdentityCatalog(pool).identity;
        // The session pool is dropped before the file is removed, so no pooled connection keeps
        // the deleted file open. The identity stays registered, and a purge has to get past it.
        data::BackupDBConnectionMgr::instance()->removeSessionPool(gone);
        Poco::File(data::backupDatabasePath(gone)).remove();
        for (auto& catalog : catalogs) {
            Poco::Data::Session s = catalog.session();
            for (Poco::Int64 date : {old(), fresh()}) {
                data::BackupAlertStore alerts(&s);
                EXPECT_TRUE(alerts.addAlert("", "", "key-" + std::to_string(date), data::kStorageSetupAlert, "%s",
                                            ("alert " + std::to_string(date)).c_str()));
                // An alert also writes an event: only the test's own events stay.
                s << "DELETE FROM EventLog", now;
                // addAlert takes no date, so the row is dated afterwards and found through its
                // description, which contains the same number.
                s << "UPDATE AlertDate SET date = ? WHERE a_id = (SELECT id FROM AlertText WHERE description = ?)",
                    bind(date), bind("alert " + std::to_string(date)), now;
                s << "INSERT INTO AlertsDismissed(vrid, storage_id, date) VALUES(?, ?, ?)", bind(pool.toString()),
                    bind(date), bind(date), now;
            }
            // A separate loop, because the alert loop empties EventLog on each pass and would
            // delete events inserted there.
            for (Poco::Int64 date : {old(), fresh()})
                s << "INSERT INTO EventLog(type, date, entry) VALUES(1, ?, 'event')", bind(date), now;
        }
    }

    // 30 days in seconds, 2592000 before now.
    static Poco::Int64 old() { return std::time(nullptr) - 30 * 86400; }
    static Poco::Int64 fresh() { return std::time(nullptr); }

    // The table name becomes part of the statement, since SQL cannot bind a table name. Callers
    // pass fixed names.
    int rows(IdentityCatalog& catalog, const std::string& table) {
        Poco::Data::Session s = catalog.session();
        int count = 0;
        s << "SELECT COUNT(*) FROM " + table, into(count), now;
        return count;
    }

    VRIdentifier gone;
    IdentityCatalog catalogs[2];
};

TEST_F(PurgeRuns, TheEventLogRunPurgesOldEventsOfEveryCatalog) {
    EventLogMaintenance::schedule();
    // Entry 0 is the task's single early run. It is run on this thread, so the purge is complete
    // when the call returns.
    clock->scheduled()[0].task->run();
    EXPECT_TRUE(trace.hasLine("Launching event log maintenance task"));
    for (auto& catalog : catalogs) {
        EXPECT_EQ(1, rows(catalog, "EventLog"));
        // Both alerts remain, including the old one: this purge must not touch the other purge's
        // tables.
        EXPECT_EQ(2, rows(catalog, "AlertText"));
    }
}

TEST_F(PurgeRuns, TheAlertRunPurgesOldAlertsAndDismissalsOfEveryCatalog) {
    AlertMaintenance::schedule();
    clock->scheduled()[0].task->run();
    EXPECT_TRUE(trace.hasLine("Launching alerts maintenance task"));
    for (auto& catalog : catalogs) {
        EXPECT_EQ(1, rows(catalog, "AlertText"));
        EXPECT_EQ(1, rows(catalog, "AlertDate"));
        EXPECT_EQ(1, rows(catalog, "AlertsDismissed"));
        // The old event stays as well, so the alert purge leaves the event log alone.
        EXPECT_EQ(2, rows(catalog, "EventLog"));
    }
}

} // namespace
} // namespace zarv::test
