#include "ChildTestRun.h"
#include "FakeBackupJobControl.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"

#include "tasks/ScheduleManager.h"
#include "tasks/backup/DatabaseMaintenance.h"

#include <Poco/DateTime.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zarv::test {
namespace {

using data::ScheduleEntry;
using scheduler::BackupTask;
using scheduler::ScheduleManager;

// The zone is never set in this process while other threads run: each day
// runs in a child of its own, started with TZ in its environment.
const char* const kRowVariable = "ZARV_TEST_CLOCK_CHANGE_ROW";
const char* const kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const kUsEastern = "EST5EDT,M3.2.0,M11.1.0";

Poco::Timestamp utc(int month, int day, int hour, int minute) {
    return Poco::DateTime(2026, month, day, hour, minute).timestamp();
}

struct Day {
    const char* what;
    const char* zone;
    std::vector<int> plan;      // minutes of the day
    Poco::Timestamp agentStart; // all instants in UTC
    Poco::Timestamp armedFor;
    Poco::Timestamp then;       // armed for after the day's start
};

const std::vector<Day>& days() {
    static const std::vector<Day> table = {
        {"CE spring, 02:30", kCentralEurope, {150}, utc(3, 28, 23, 5), utc(3, 29, 1, 0), utc(3, 30, 0, 30)},
        {"CE spring, 02:00 and 02:30", kCentralEurope, {120, 150}, utc(3, 28, 23, 5), utc(3, 29, 1, 0),
         utc(3, 30, 0, 0)},
        {"CE autumn, 02:30 from 00:05 CEST", kCentralEurope, {150}, utc(10, 24, 22, 5), utc(10, 25, 0, 30),
         utc(10, 26, 1, 30)},
        {"CE autumn, 02:30 from 02:10 CET", kCentralEurope, {150}, utc(10, 25, 1, 10), utc(10, 25, 1, 30),
         utc(10, 26, 1, 30)},
        {"US spring, 02:30", kUsEastern, {150}, utc(3, 8, 5, 5), utc(3, 8, 7, 0), utc(3, 9, 6, 30)},
        {"US autumn, 01:30 from 01:10 EST", kUsEastern, {90}, utc(11, 1, 6, 10), utc(11, 1, 6, 30),
         utc(11, 2, 6, 30)},
    };
    return table;
}

TEST(ClockChangeDays, EachDayInAChildOfItsZone) {
    for (std::size_t row = 0; row < days().size(); ++row) {
        SCOPED_TRACE(days()[row].what);
        const int status = runChildTest("ClockChangeDay.DISABLED_OneDay",
                                        {{"TZ", days()[row].zone}, {kRowVariable, std::to_string(row)}});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}

class ClockChangeDay : public ::testing::Test {
protected:
    // The plan's task on the timer, the last armed.
    std::optional<FakeSchedulingClock::Scheduled> armed(const std::string& planGUID) {
        std::optional<FakeSchedulingClock::Scheduled> found;
        for (const auto& entry : clock->live()) {
            const auto* task = dynamic_cast<const BackupTask*>(entry.task.get());
            if (task && task->planGUID() == planGUID)
                found = entry;
        }
        return found;
    }

    InstalledFakeClock clock;
    InstalledJobControl jobs;
    IdentityCatalog catalog;
};

TEST_F(ClockChangeDay, DISABLED_OneDay) {
    const char* row = std::getenv(kRowVariable);
    ASSERT_TRUE(row);
    const Day& day = days().at(std::stoul(row));
    SCOPED_TRACE(day.what);
    const std::string plan = catalog.addPlan("night");
    catalog.setSchedule(plan, ScheduleEntry::kTimeOfDay, day.plan);
    clock->setNow(day.agentStart);
    auto manager = boost::make_shared<ScheduleManager>();
    manager->start();

    auto first = armed(plan);
    ASSERT_TRUE(first);
    EXPECT_EQ(day.armedFor, first->time);
    Poco::LocalDateTime shown;
    {
        Poco::Data::Session s = catalog.session();
        ASSERT_TRUE(data::ScheduleEntryStore(&s).getNextRunTime(plan, shown));
    }
    EXPECT_EQ(day.armedFor, instantOf(shown));

    // Through the day: run the armed task at its time, then a second later look again.
    for (int step = 0; step < 20; ++step) {
        const auto next = armed(plan);
        ASSERT_TRUE(next);
        if (next->time >= day.then)
            break;
        ASSERT_GT(next->time, clock->now()) << "armed for a time already passed";
        ASSERT_TRUE(next->arming);
        clock->setNow(next->time);
        Poco::AutoPtr<CalendarArming> arming = next->arming;
        arming->run(); // through the seam's due-time check
        clock->advance(1);
    }
    EXPECT_EQ(1u, jobs->starts().size());
    ASSERT_TRUE(armed(plan));
    EXPECT_EQ(day.then, armed(plan)->time);

    if (std::string(day.zone) == kCentralEurope && day.agentStart == utc(3, 28, 23, 5)) {
        // "2:30 AM" purges scheduled then: the first daily one when the clocks jump.
        clock->setNow(day.agentStart);
        EXPECT_EQ(utc(3, 29, 1, 0), instantOf(backup::tasks::firstDailyPurge(localNow(), 2, 30)));
    }
}

} // namespace
} // namespace zarv::test
