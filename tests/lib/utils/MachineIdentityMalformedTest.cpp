#include "utils/MachineIdentity.h"

#include "utils/RegistrySettings.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

using namespace zarv;

namespace {

// A process of its own: the machine id loads once per process.
TEST(MachineIdentityMalformedTest, AStoredTextThatIsNoUuidGivesTheNullIdForGood) {
    zarv::test::XdgEnvironment env;
    ASSERT_TRUE(setMachineRegistryString("machineGUID", "not a machine id"));
    EXPECT_TRUE(getMachineID().isNull());
    ASSERT_TRUE(setMachineRegistryString("machineGUID", "00000001-0001-0001-0001-000000000001"));
    EXPECT_TRUE(getMachineID(true).isNull());
    std::string stored;
    ASSERT_TRUE(getMachineRegistryString("machineGUID", stored));
    EXPECT_EQ(stored, "00000001-0001-0001-0001-000000000001"); // nothing overwritten
}

} // namespace
