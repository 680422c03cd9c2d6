// Runs in a process where logging is never set up.
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

namespace {

TEST(LoggingBeforeSetup, MessagesAreDroppedWithoutCreatingTheLogger)
{
    // Both streams are captured before the first helper runs, so text printed by one of the four
    // calls would end up in out.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zarv::logTrace("lost message");
    zarv::logTracef("lost %s %d", "formatted", 1);
    zarv::logException(Poco::Exception("lost"));
    zarv::logTraceLimited("before-setup", 5, "lost limited");
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    // has only looks the name up, whereas Poco's get would create the missing logger.
    EXPECT_EQ(Poco::Logger::has("TraceLogger"), nullptr);
    EXPECT_EQ(out.find("lost"), std::string::npos);
}

} // namespace
