#include "utils/WorkerCount.h"

#include "utils/RegistrySettings.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

class WorkerCountTest : public ::testing::Test {
protected:
    zarv::test::XdgEnvironment env; // a private per-user hive
    const std::size_t cores = std::min<std::size_t>(static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)), 8);
};

TEST_F(WorkerCountTest, TheOnlineCoresAtMostEightLoweredByTheUsersValue) {
    EXPECT_EQ(cores, zarv::backupWorkerCount()); // absent
    const struct {
        const char* text;
        std::size_t expected;
    } cases[] = {
        {"1", 1},
        {"+1", 1},
        {"2", std::min<std::size_t>(cores, 2)},
        {"100", cores}, // lowers, never raises
        {"0", cores},   // no whole number from 1 on: left out
        {"-3", cores},
        {"two", cores},
        {"", cores},
    };
    for (const auto& row : cases) {
        ASSERT_TRUE(zarv::setUserRegistryString(zarv::kBackupWorkersValue, row.text));
        EXPECT_EQ(row.expected, zarv::backupWorkerCount()) << "'" << row.text << "'";
    }
}

} // namespace
