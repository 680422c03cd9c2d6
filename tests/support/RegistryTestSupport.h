#pragma once

#include "platform/Registry.h"

#include <string>

namespace zarv::test {

// Opens `path` in `hive` and reads the value `name`, failing the test when
// either step does not succeed.
platform::RegistryValue readRegistryValue(platform::Hive hive, const std::string& path, const std::string& name);

} // namespace zarv::test
