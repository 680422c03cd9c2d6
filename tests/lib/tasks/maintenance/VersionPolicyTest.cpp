/*
 * Covers the rules behind version pruning without a catalog: how many versions a policy keeps, how
 * its parameter text is read, and which date ranges the smart policy lays over the past. The
 * ranges depend on the age of the oldest version and on the current UTC date, which a fake clock
 * supplies.
 */
#include "FakeSchedulingClock.h"

#include "tasks/VersionPolicy.h"

#include <Poco/Timespan.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace zarv::test {
namespace {

using namespace zarv::versionpolicy;

// Poco's order is days, hours, minutes, seconds, microseconds.
Poco::Timespan days(int count, int hours = 0, int minutes = 0) {
    return Poco::Timespan(count, hours, minutes, 0, 0);
}

// Type 1 and type 4 keep one version, and type 2 takes its number from the text.
TEST(VersionPolicy, KeepCountsAndNames) {
    struct Case {
        int type;
        const char* params;
        std::int32_t count;
    };
    // 2147483647, the largest 32-bit value, is the answer for keeping everything. It also covers
    // unreadable numbers and unknown types, so a bad setting does not lead to deletions. 0 and
    // negative numbers come back as they are, which leaves it to the caller to deal with them.
    const Case cases[] = {
        {1, "", 1},           {2, "5", 5},           {2, "+5", 5},           {2, "-2", -2},
        {2, "0", 0},          {2, "", 2147483647},   {2, " 5", 2147483647},  {2, "5 ", 2147483647},
        {2, "five", 2147483647}, {2, "5.0", 2147483647}, {2, "99999999999", 2147483647},
        {3, "", 2147483647},  {4, "", 1},            {0, "3", 2147483647},   {7, "3", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.params);
        EXPECT_EQ(c.count, VersionPolicy(c.type, c.params).getVersionCount());
    }
    EXPECT_EQ("Invalid", VersionPolicy(7, "").getTypeName());
    // The constructor turns 7 into the invalid type, which has a name. The cast goes round that
    // step and reaches the fallback text.
    EXPECT_EQ("?Unknown?", versionPolicyTypeName(static_cast<VersionPolicyType>(7)));
    EXPECT_EQ("Smart Version", versionPolicyTypeName(kSmartVersion));
    EXPECT_EQ(kInvalidPolicy, toVersionPolicyType(-1));
    EXPECT_EQ(kInvalidPolicy, VersionPolicy().type);
}

// Months and days have no leading zeros, and the hour does not show.
TEST(VersionPolicy, DateTexts) {
    EXPECT_EQ("3/7/2012", VersionPolicyDateRange(Poco::DateTime(2012, 3, 7), Poco::DateTime(2012, 12, 25, 23)).getStartText());
    EXPECT_EQ("12/25/2012", VersionPolicyDateRange(Poco::DateTime(2012, 3, 7), Poco::DateTime(2012, 12, 25, 23)).getEndText());
}

class SmartVersionRanges : public ::testing::Test {
protected:
    // The ranges as (first day, last day) counted in days before today's UTC date.
    std::vector<std::pair<int, int>> rangesFor(const Poco::DateTime& oldest) {
        auto list = boost::make_shared<VersionPolicyDateRangeList>();
        EXPECT_TRUE(VersionPolicyDates().PopulateDateRangeList(oldest, list));
        // Midnight of the current day, so that the differences below are whole days.
        const Poco::DateTime today(now.year(), now.month(), now.day());
        std::vector<std::pair<int, int>> result;
        for (const auto& range : *list) {
            // None of the parts can be negative, so a sum of 0 means exact midnight.
            EXPECT_EQ(0, range.start.hour() + range.start.minute() + range.start.second() + range.start.millisecond());
            // A range ends in the last microsecond of its day. The end is cut back to midnight
            // before subtracting; otherwise a range ending 14 days ago would count as 13 days and
            // a moment.
            EXPECT_EQ(999, range.end.microsecond());
            result.emplace_back((today - range.start).days(), (today - Poco::DateTime(range.end.year(), range.end.month(), range.end.day())).days());
        }
        return result;
    }

    // A plain value that does not set the clock. Tests have to do that first, since the ranges
    // follow the clock.
    const Poco::DateTime now{2026, 6, 10, 12, 0};
    InstalledFakeClock clock;
};

// Below the first limit there are no ranges, then three, and from 43 days on four. The first two
// span 7 days each, the later ones 28. An oldest version in the future has a negative age and gets
// none.
TEST_F(SmartVersionRanges, RangesFollowTheOldestVersionsAge) {
    clock->setNow(now.timestamp());
    using Ranges = std::vector<std::pair<int, int>>;
    const Ranges three{{20, 14}, {27, 21}, {55, 28}};
    const Ranges four{{20, 14}, {27, 21}, {55, 28}, {83, 56}};
    EXPECT_EQ(Ranges{}, rangesFor(now - days(14, 23)));
    EXPECT_EQ(three, rangesFor(now - days(15, 0, 1)));
    EXPECT_EQ(three, rangesFor(now - days(42)));
    EXPECT_EQ(four, rangesFor(now - days(43)));
    EXPECT_EQ(Ranges{}, rangesFor(now + days(30)));
}

TEST_F(SmartVersionRanges, BoundsBelongToTheirRange) {
    clock->setNow(now.timestamp());
    auto list = boost::make_shared<VersionPolicyDateRangeList>();
    // An age of 60 days yields all four ranges, so stepping to the second one is valid.
    VersionPolicyDates().PopulateDateRangeList(now - days(60), list);
    auto range = list->begin();
    EXPECT_TRUE(range->contains(Poco::DateTime(2026, 5, 27, 23, 59, 59, 999, 999))); // 14 days before
    EXPECT_FALSE(range->contains(Poco::DateTime(2026, 5, 28)));                      // 13 days before
    ++range;
    EXPECT_TRUE(range->contains(Poco::DateTime(2026, 5, 14)));                       // 27 days before
}

TEST_F(SmartVersionRanges, TheUtcDateDecidesNotTheLocalOne) {
    // In this notation a negative offset lies east of Greenwich. The zone has to be in force
    // before the local time is set, because it decides which UTC moment that is.
    const ProcessTimeZone tokyo("JST-9");
    // 00:30 on 11 June in Tokyo is still 10 June in UTC.
    clock->setLocalNow(2026, 6, 11, 0, 30);
    auto list = boost::make_shared<VersionPolicyDateRangeList>();
    VersionPolicyDates().PopulateDateRangeList(Poco::DateTime(2026, 4, 1), list);
    ASSERT_FALSE(list->empty());
    // Counts 14 days back from 10 June. The local date would give 28 May.
    EXPECT_EQ("5/27/2026", list->front().getEndText());
    EXPECT_EQ("5/21/2026", list->front().getStartText());
}

} // namespace
} // namespace zarv::test
