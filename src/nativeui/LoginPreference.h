#pragma once

#include <string>

namespace zarv::nativeui {

// One saved login as the bridge exchanges it (texts in UTF-8).
struct LoginPreference {
    std::string vaultringID; // the pool's id, 36 characters
    std::string userName;
    std::string password;    // empty when it is not kept
    bool savePassword = false;
};

} // namespace zarv::nativeui
