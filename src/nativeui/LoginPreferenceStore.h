#pragma once

#include "nativeui/LoginPreference.h"

#include <string>
#include <vector>

namespace zarv::nativeui {

// Saved logins, one per pool: binary values directly under the per-user key
// "SOFTWARE\Harlix\Harlix Tessary\User\", named by pool id, each holding one
// Credentials message (with exactly one Credential) sealed by the user's data
// protection with the pool id as entropy. The password is kept only when the
// user asked for it. Keeps no state; reports by its results only.
class LoginPreferenceStore {
public:
    // False for an empty pool id or user name (nothing is written) and when
    // sealing or writing fails.
    bool save(const LoginPreference& preference) const;
    // True when the value named vaultringID holds one readable login.
    bool load(const std::string& vaultringID, LoginPreference& preference) const;
    // Appends the logins of every binary value with a 36-character name, in the
    // order they were first written; true when at least one was read and none
    // failed. A login that fails stops the listing (earlier ones stay).
    bool loadAll(std::vector<LoginPreference>& preferences) const;
};

} // namespace zarv::nativeui
