// Dates of the activity range: local times converted with the offset in
// effect at that date, whatever the date of the run.
#include "ui_api/handlers/StatusHandler.h"

#include <Poco/DateTimeFormatter.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zarv::test {
namespace {

TEST(ActivityDate, OffsetOfTheDateItself) {
    // A rule needs no time-zone data: one hour east, two in summer.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    struct Case {
        const char* text;
        const char* utc;
    };
    for (const Case& c : {Case{"2013-01-15T00:00:00Z", "2013-01-14T23:00:00"},
                          Case{"2013-07-15T00:00:00Z", "2013-07-14T22:00:00"},
                          Case{"2013-07-15T00:00:00+05:00", "2013-07-14T22:00:00"}}) {
        Poco::DateTime utc;
        ASSERT_TRUE(ui_api::StatusHandler::parseActivityDate(c.text, utc)) << c.text;
        EXPECT_EQ(Poco::DateTimeFormatter::format(utc, "%Y-%m-%dT%H:%M:%S"), c.utc) << c.text;
    }
    for (const char* bad : {"yesterday", "2013-01-15", "2013-01-15 00:00:00Z", "2013-13-45T00:00:00Z"}) {
        Poco::DateTime utc;
        EXPECT_FALSE(ui_api::StatusHandler::parseActivityDate(bad, utc)) << bad;
    }
}

} // namespace
} // namespace zarv::test
