#pragma once

#include "ui_api/json/UserAccount.h"
#include "ui_api/json/VaultringRecords.h"

#include <string>
#include <vector>

namespace zarv {

// A pool together with its first user, as the storage service answers a
// pool's creation.
class VaultringCreationRequest {
public:
    VaultringCreationRequest() = default;

    VaultringCredentials credentials;
    UserAccount account;
};

// The body of a password reset: the account's e-mail address, the new
// password and the recovery answers that prove the owner.
class PasswordResetRequest {
public:
    PasswordResetRequest() = default;

    std::string name;
    std::string password;
    std::vector<RecoveryAnswer> recoveryAnswers;
};

} // namespace zarv
