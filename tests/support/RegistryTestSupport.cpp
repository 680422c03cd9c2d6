/*
 * Reads one registry value for tests; both checks are non-fatal, so after a failed step the value
 * is returned as it stands.
 */
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

namespace zarv::test {

platform::RegistryValue readRegistryValue(platform::Hive hive, const std::string& path, const std::string& name)
{
    platform::RegistryKey key;
    platform::RegistryValue value;
    EXPECT_EQ(platform::RegistryKey::open(hive, path, key), platform::RegistryStatus::Ok);
    EXPECT_EQ(key.getValue(name, value), platform::RegistryStatus::Ok);
    return value;
}

} // namespace zarv::test
