#pragma once

#include <Poco/DateTime.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>

namespace zarv::versionpolicy {

enum VersionPolicyType : std::int32_t {
    kInvalidPolicy = 0,
    kNoVersioning = 1,
    kKeepVersions = 2,
    kEveryVersion = 3,
    kSmartVersion = 4,
};

// 1 to 4 map to themselves, anything else to kInvalidPolicy.
VersionPolicyType toVersionPolicyType(std::int32_t value);
// "Invalid", "No Versioning", "Keep Versions", "Every Version", "Smart
// Version"; "?Unknown?" for any other value.
std::string versionPolicyTypeName(VersionPolicyType type);

// How many stored versions of each file of a plan remain after pruning.
class VersionPolicy {
public:
    static constexpr std::int32_t kKeepAll = 2147483647;

    VersionPolicy() = default;
    VersionPolicy(std::int32_t type, const std::string& params);
    VersionPolicy(VersionPolicyType type, const std::string& params);

    // Versions kept (per date range for Smart Version). Keep Versions reads
    // its params as a signed 32-bit decimal; any other text keeps everything.
    std::int32_t getVersionCount() const;
    std::string getTypeName() const;

    VersionPolicyType type = kInvalidPolicy;
    std::string params;
};

// Dates from start to end, both included (UTC).
class VersionPolicyDateRange {
public:
    // Both bounds the current time.
    VersionPolicyDateRange();
    VersionPolicyDateRange(const Poco::DateTime& start, const Poco::DateTime& end);

    bool contains(const Poco::DateTime& instant) const;
    // "month/day/year" without leading zeros.
    std::string getStartText() const;
    std::string getEndText() const;
    void logRange() const;

    Poco::DateTime start;
    Poco::DateTime end;
};

using VersionPolicyDateRangeList = std::list<VersionPolicyDateRange>;
using VersionPolicyDateRangeListPtr = boost::shared_ptr<VersionPolicyDateRangeList>;

// The Smart Version date ranges, the most recent first.
class VersionPolicyDates {
public:
    // Appends the ranges for a file whose oldest prunable version is dated
    // oldestVersionDate: none while it is 14 days old or younger.
    bool PopulateDateRangeList(const Poco::DateTime& oldestVersionDate, VersionPolicyDateRangeListPtr list);
    // The UTC days from (offset + width) to offset days before now's date.
    void addDateRange(const Poco::DateTime& now, int offsetDays, int widthDays, VersionPolicyDateRangeListPtr list);
    void logDateRangeList(const VersionPolicyDateRangeList& list);
};

} // namespace zarv::versionpolicy
