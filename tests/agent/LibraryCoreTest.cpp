#include "agent/LibraryCore.h"
#include "utils/SharedTimer.h"

#include <Poco/Util/Timer.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zarv {
namespace {

// Stopping the core ends the shared timer for the rest of the process, so it
// runs in a child process of its own.
TEST(LibraryCoreDeathTest, DeletingTheCoreStopsTheSharedTimer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool hadTimer = false;
            {
                LibraryCore core("backup", "", {});
                hadTimer = static_cast<bool>(getTimer());
            }
            std::exit(hadTimer && !getTimer() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zarv
