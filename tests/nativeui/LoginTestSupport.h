#pragma once

#include "platform/Registry.h"
#include "utils/RegistrySettings.h"

#include <fstream>
#include <iterator>
#include <string>

namespace zarv::test {

// The key of the saved logins.
inline std::string loginKeyPath() { return kProductRegistryKey + "User"; }

// The whole user hive file, "" when there is none.
inline std::string userHiveText() {
    std::ifstream in(platform::hiveFilePath(platform::Hive::User), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace zarv::test
