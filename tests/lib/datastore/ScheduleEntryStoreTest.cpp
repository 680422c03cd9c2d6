/*
 * Tests the calculation of a schedule's next run, the validity rule of an entry and the store that
 * keeps the entries of each plan. The calculation runs over a table of fixed local times, in a
 * time zone that is set before the first test so that days with a clock change come out the same
 * on every machine. In an entry, type 1 is an interval in minutes and type 2 a time of day in
 * minutes after midnight. The store tests replace whole schedules and compare what is read back as
 * text.
 */
#include "PlanStoreTestSupport.h"

#include <Poco/DateTimeFormatter.h>

#include <cstdlib>
#include <ctime>

using zarv::data::ScheduleEntry;
using zarv::data::ScheduleEntryStore;
using zarv::data::computeNextRunTime;

namespace {

// Central European time: daylight saving from the last Sunday of March to the
// last Sunday of October, so the test runs the same in every zone.
class FixedTimeZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The rule is spelled out in POSIX form, so it needs no zone database; tzset makes the C
        // library take it up.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};
::testing::Environment* const fixedTimeZone = ::testing::AddGlobalTestEnvironment(new FixedTimeZone);

std::string text(const Poco::LocalDateTime& time) { return Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S"); }

// No offset is passed, so Poco works it out from the zone of the process, which is why
// FixedTimeZone has to run first.
Poco::LocalDateTime at(int year, int month, int day, int hour, int minute, int second = 0)
{
    return Poco::LocalDateTime(year, month, day, hour, minute, second);
}

std::vector<ScheduleEntry> entries(std::initializer_list<std::pair<int, int>> typesAndValues)
{
    std::vector<ScheduleEntry> list;
    for (const auto& [type, value] : typesAndValues)
        list.push_back({"plan", type, value});
    return list;
}

struct NextRunCase {
    const char* what;
    std::vector<ScheduleEntry> schedule;
    Poco::LocalDateTime now;
    const char* expected;
};

// The last two cases guard against counting tomorrow as 24 hours from midnight. On 25 October 2026
// that would reach only 23:00 of the same day, and on 29 March 2026 it would reach 01:00 of the
// next, so 08:00 would come out wrong.
TEST(ComputeNextRunTime, GivesTheNextRunOfIntervalsAndTimesOfDay)
{
    // Intervals count from midnight, not from now: at 10:15, 615 minutes have passed, which is ten
    // full intervals of 60, so the next run is at minute 660, 11:00. A now on the boundary gives
    // the following one. For times of day the earliest one later than now wins, or else the
    // earliest of tomorrow.
    const NextRunCase cases[] = {
        {"interval 60 at 10:15", entries({{1, 60}}), at(2026, 6, 15, 10, 15), "2026-06-15 11:00:00"},
        {"interval 45 at 00:00:30", entries({{1, 45}}), at(2026, 6, 15, 0, 0, 30), "2026-06-15 00:45:00"},
        {"interval 60 at 23:30", entries({{1, 60}}), at(2026, 6, 15, 23, 30), "2026-06-16 00:00:00"},
        {"interval 60 on a full hour", entries({{1, 60}}), at(2026, 6, 15, 11, 0), "2026-06-15 12:00:00"},
        {"interval 2000 at 08:00", entries({{1, 2000}}), at(2026, 6, 15, 8, 0), "2026-06-16 09:20:00"},
        {"an interval ignores the entries after it", entries({{1, 30}, {2, 600}}), at(2026, 6, 15, 9, 10),
         "2026-06-15 09:30:00"},
        {"times 480, 1200 at 07:59", entries({{2, 480}, {2, 1200}}), at(2026, 6, 15, 7, 59), "2026-06-15 08:00:00"},
        {"times 480, 1200 at 08:00", entries({{2, 480}, {2, 1200}}), at(2026, 6, 15, 8, 0), "2026-06-15 20:00:00"},
        {"times 480, 1200 at 20:30", entries({{2, 480}, {2, 1200}}), at(2026, 6, 15, 20, 30), "2026-06-16 08:00:00"},
        {"times in any order", entries({{2, 1200}, {2, 480}, {2, 720}}), at(2026, 6, 15, 9, 0),
         "2026-06-15 12:00:00"},
        {"time 1439", entries({{2, 1439}}), at(2026, 6, 15, 23, 58), "2026-06-15 23:59:00"},
        {"tomorrow is the next year", entries({{2, 480}}), at(2026, 12, 31, 23, 30), "2027-01-01 08:00:00"},
        {"tomorrow after the 25-hour day", entries({{2, 480}}), at(2026, 10, 25, 23, 30), "2026-10-26 08:00:00"},
        {"tomorrow after the 23-hour day", entries({{2, 480}}), at(2026, 3, 29, 23, 30), "2026-03-30 08:00:00"},
    };
    for (const NextRunCase& c : cases) {
        // A date far in the past, so a call that returns true without setting next fails the
        // checks.
        Poco::LocalDateTime next = at(2000, 1, 1, 0, 0);
        ASSERT_TRUE(computeNextRunTime(c.schedule, c.now, next)) << c.what;
        EXPECT_EQ(c.expected, text(next)) << c.what;
        EXPECT_LE(c.now, next) << c.what;
    }
}

TEST(ComputeNextRunTime, NoRunLeavesTheTimeUntouched)
{
    const Poco::LocalDateTime untouched = at(2000, 1, 1, 0, 0);
    // No entries, an interval of 0, and times just outside the range 0 to 1439 each give no run.
    for (const auto& schedule : {entries({}), entries({{1, 0}}), entries({{2, 1440}, {2, -1}})}) {
        Poco::LocalDateTime next = untouched;
        EXPECT_FALSE(computeNextRunTime(schedule, at(2026, 6, 15, 8, 0), next));
        EXPECT_EQ(untouched, next);
    }
}

TEST(ComputeNextRunTime, UsesTheCurrentTimeByDefault)
{
    const Poco::LocalDateTime before;
    Poco::LocalDateTime next;
    ASSERT_TRUE(computeNextRunTime(entries({{1, 1}}), next));
    EXPECT_LT(before, next);
    // The next full minute is at most one minute away; the second minute allows for the time that
    // passes between the two clock reads.
    EXPECT_LE(next, before + Poco::Timespan(0, 0, 2, 0, 0));
}

TEST(ScheduleEntry, ValidityRule)
{
    // Intervals start at 1 and 100000 is still accepted. Times of day run from 0 to 1439, the last
    // minute before midnight. Types 0 and 3 are refused.
    const struct {
        int type;
        int value;
        bool valid;
    } cases[] = {{1, 1, true},    {1, 100000, true}, {1, 0, false},   {2, 0, true},  {2, 1439, true},
                 {2, 1440, false}, {2, -1, false},   {3, 5, false},   {0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, (ScheduleEntry{"plan", c.type, c.value}.isValid())) << c.type << " " << c.value;
}

class ScheduleEntryStoreTest : public zarv::test::PlanStoreTest {
protected:
    // A plan without entries must read as a success with an empty list, not as an error.
    std::vector<ScheduleEntry> stored(const std::string& plan)
    {
        std::vector<ScheduleEntry> list;
        EXPECT_TRUE(store.getScheduleEntries(plan, list));
        return list;
    }

    // A blank follows each entry, the last one too, so the expected texts end in one.
    static std::string describe(const std::vector<ScheduleEntry>& list)
    {
        std::string out;
        for (const ScheduleEntry& e : list)
            out += e.backupPlanGUID + ":" + std::to_string(e.type) + ":" + std::to_string(e.value) + " ";
        return out;
    }

    // The session is a member of the base class and so exists before the store; the tables follow
    // in SetUp, before a test uses either.
    ScheduleEntryStore store{&session};
};

TEST_F(ScheduleEntryStoreTest, SettingReplacesThePlansWholeSchedule)
{
    ASSERT_TRUE(store.setScheduleEntries("a", {{"a", 2, 480}, {"a", 2, 1200}}));
    ASSERT_TRUE(store.setScheduleEntries("b", {{"b", 1, 60}}));
    // One entry of the other type replaces two, so a row left over from the old schedule would
    // show in the text.
    ASSERT_TRUE(store.setScheduleEntries("a", {{"a", 1, 15}}));
    EXPECT_EQ("a:1:15 ", describe(stored("a")));
    EXPECT_EQ("b:1:60 ", describe(stored("b")));

    ASSERT_TRUE(store.setScheduleEntries("a", {}));
    EXPECT_TRUE(stored("a").empty());
    Poco::LocalDateTime next = at(2000, 1, 1, 0, 0);
    EXPECT_FALSE(store.getNextRunTime("a", next));
    EXPECT_EQ(at(2000, 1, 1, 0, 0), next);
    EXPECT_TRUE(store.getNextRunTime("b", next));
    // Changing schedules does not write the dirty mark.
    EXPECT_EQ("<absent>", keyValue("IsDirty"));
}

TEST_F(ScheduleEntryStoreTest, AFailedReplacementKeepsThePreviousSchedule)
{
    ASSERT_TRUE(store.setScheduleEntries("a", {{"a", 2, 480}}));
    // The first entry is valid and the second is not, so neither the removal of the old schedule
    // nor the insert of 1:30 may remain.
    EXPECT_FALSE(store.setScheduleEntries("a", {{"a", 1, 30}, {"a", 2, 1440}}));
    EXPECT_EQ("Invalid schedule entry, type =2 value = 1440", store.getLastError());
    EXPECT_EQ("a:2:480 ", describe(stored("a")));

    EXPECT_FALSE(store.setScheduleEntries("a", {{"a", 3, 5}}));
    EXPECT_EQ("Invalid schedule entry, type =3 value = 5", store.getLastError());

    // Equal entries pass the validity rule and fail only at the table's UNIQUE constraint, so here
    // the error comes from the database.
    EXPECT_FALSE(store.setScheduleEntries("a", {{"a", 1, 30}, {"a", 1, 30}}));
    EXPECT_NE(std::string::npos, store.getLastError().find("UNIQUE")) << store.getLastError();
    EXPECT_EQ("a:2:480 ", describe(stored("a")));
}

} // namespace
