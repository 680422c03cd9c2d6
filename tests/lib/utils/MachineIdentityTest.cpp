#include "utils/MachineIdentity.h"

#include "utils/RegistrySettings.h"
#include "XdgEnvironment.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace zarv;

namespace {

std::string failureOf(bool create) {
    try {
        getMachineID(create);
    } catch (const Poco::Exception& exception) {
        return exception.message();
    }
    return "no exception";
}

// The machine id loads once per process, so the whole life of it is one test.
TEST(MachineIdentityTest, FailedLoadsAreRetriedByTheNextCallerThenTheIdStaysFixed) {
    zarv::test::XdgEnvironment env;

    // No "machineGUID" and no creation: ten reads 100 ms apart, then failure.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(false), "failed to read machineID");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));

    // A machine-wide hive that cannot be written.
    const std::string blocker = env.root() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    setenv("XDG_CONFIG_DIRS", blocker.c_str(), 1);
    EXPECT_EQ(failureOf(true), "failed to write machineID");
    setenv("XDG_CONFIG_DIRS", env.configDir().c_str(), 1);

    // Concurrent first callers that may create agree on one id.
    std::vector<MachineID> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&seen, i] { seen[i] = getMachineID(true); });
    for (auto& caller : callers)
        caller.join();
    const MachineID id = seen[0];
    EXPECT_FALSE(id.isNull());
    for (const MachineID& other : seen)
        EXPECT_EQ(other, id);

    std::string stored;
    ASSERT_TRUE(getMachineRegistryString("machineGUID", stored));
    EXPECT_EQ(stored, id.toString());
    EXPECT_EQ(stored.size(), 36u);

    // Loaded once: later changes of the stored value are not seen.
    ASSERT_TRUE(setMachineRegistryString("machineGUID", "00000001-0001-0001-0001-000000000001"));
    EXPECT_EQ(getMachineID(), id);
    EXPECT_EQ(getMachineID(true), id);
}

TEST(HostNameTest, IsTheSystemHostName) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(getHostName(), name);
}

} // namespace
