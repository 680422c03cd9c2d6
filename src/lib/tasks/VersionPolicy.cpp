/*
 * Works out how many file versions a policy keeps and which date ranges Smart Version thins out.
 * PopulateDateRangeList turns the age of the oldest version into whole days and has addDateRange
 * append back-to-back ranges, newest first; contains then tells whether a version's date falls in
 * one.
 */
#include "tasks/VersionPolicy.h"

#include "utils/DecimalText.h"
#include "utils/Logging.h"
#include "utils/SchedulingClock.h"

#include <Poco/Timespan.h>


namespace zarv::versionpolicy {

namespace {

constexpr Poco::Timestamp::TimeDiff kMicrosecondsPerDay = 86400000000LL;

std::string dateText(const Poco::DateTime& date) {
    return std::to_string(date.month()) + "/" + std::to_string(date.day()) + "/" + std::to_string(date.year());
}

} // namespace

// The test needs the valid enumerators to stay contiguous, and a new last policy must move the
// upper bound. For example, 4 is kept, while 5 and -1 become kInvalidPolicy.
VersionPolicyType toVersionPolicyType(std::int32_t value) {
    return (value >= kNoVersioning && value <= kSmartVersion) ? static_cast<VersionPolicyType>(value) : kInvalidPolicy;
}

std::string versionPolicyTypeName(VersionPolicyType type) {
    switch (type) {
    case kInvalidPolicy:
        return "Invalid";
    case kNoVersioning:
        return "No Versioning";
    case kKeepVersions:
        return "Keep Versions";
    case kEveryVersion:
        return "Every Version";
    case kSmartVersion:
        return "Smart Version";
    }
    return "?Unknown?";
}

VersionPolicy::VersionPolicy(std::int32_t type, const std::string& params)
    : type(toVersionPolicyType(type)), params(params) {}

// Stores the type unchecked, unlike the integer constructor, so a cast value outside the
// enumeration can get in; the name lookup and version count both have a fallback for it.
VersionPolicy::VersionPolicy(VersionPolicyType type, const std::string& params) : type(type), params(params) {}

std::int32_t VersionPolicy::getVersionCount() const {
    switch (type) {
    case kNoVersioning:
    case kSmartVersion:
        return 1;
    case kKeepVersions:
        // "5" gives 5 and "abc" gives kKeepAll. Zero and negative numbers come back unchanged.
        return parseInt32(params).value_or(kKeepAll);
    // Invalid and unknown types land here with Every Version, so an unreadable policy does not
    // lower the count.
    default:
        return kKeepAll;
    }
}

std::string VersionPolicy::getTypeName() const {
    return versionPolicyTypeName(type);
}

VersionPolicyDateRange::VersionPolicyDateRange()
    : start(Poco::DateTime(schedulingClock()->now())), end(start) {}

VersionPolicyDateRange::VersionPolicyDateRange(const Poco::DateTime& start, const Poco::DateTime& end)
    : start(start), end(end) {}

// A range whose start lies after its end contains nothing.
bool VersionPolicyDateRange::contains(const Poco::DateTime& instant) const {
    return start.utcTime() <= instant.utcTime() && instant.utcTime() <= end.utcTime();
}

std::string VersionPolicyDateRange::getStartText() const {
    return dateText(start);
}

std::string VersionPolicyDateRange::getEndText() const {
    return dateText(end);
}

void VersionPolicyDateRange::logRange() const {
    logTrace("   Date range: Start = " + getStartText() + ", End = " + getEndText());
}

bool VersionPolicyDates::PopulateDateRangeList(const Poco::DateTime& oldestVersionDate,
                                               VersionPolicyDateRangeListPtr list) {
    const Poco::DateTime now(schedulingClock()->now());
    // Division drops the part day: an age of 14 days and 23 hours counts as 14 and yields no
    // range, and so does a date in the future.
    const Poco::Timestamp::TimeDiff days = (now - oldestVersionDate).totalMicroseconds() / kMicrosecondsPerDay;
    if (days <= 14)
        return true;
    addDateRange(now, 14, 6, list);
    addDateRange(now, 21, 6, list);
    // At 50 days, (50 - 15) / 28 + 1 = 2, giving ranges of 28 to 55 and 56 to 83 days ago after
    // the weekly ones of 14 to 20 and 21 to 27. The oldest range may reach beyond the oldest
    // version.
    const Poco::Timestamp::TimeDiff monthly = (days - 15) / 28 + 1;
    for (Poco::Timestamp::TimeDiff j = 0; j < monthly; ++j)
        addDateRange(now, static_cast<int>(28 + 28 * j), 27, list);
    return true;
}

void VersionPolicyDates::addDateRange(const Poco::DateTime& now, int offsetDays, int widthDays,
                                      VersionPolicyDateRangeListPtr list) {
    // Only the calendar dates survive the Julian day arithmetic; the range then runs from midnight
    // to the last microsecond. From 31 March, offset 14 and width 6 give 11 to 17 March, seven
    // days, so a width is one less than the days covered.
    const double julianDay = now.julianDay();
    const Poco::DateTime startDay(julianDay - offsetDays - widthDays);
    const Poco::DateTime endDay(julianDay - offsetDays);
    list->push_back(VersionPolicyDateRange(Poco::DateTime(startDay.year(), startDay.month(), startDay.day()),
                                           Poco::DateTime(endDay.year(), endDay.month(), endDay.day(), 23, 59, 59,
                                                          999, 999)));
}

void VersionPolicyDates::logDateRangeList(const VersionPolicyDateRangeList& list) {
    for (const VersionPolicyDateRange& range : list)
        range.logRange();
}

} // namespace zarv::versionpolicy
