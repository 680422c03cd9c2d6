#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarv {

// One answer of an account's recovery data: the number of the recovery
// question and its answer. Index -1 carries no answer.
struct RecoveryAnswer {
    std::int32_t index = -1;
    std::string answer;
};

// A user account as the user interface and the user manager exchange it (the
// e-mail address travels under "name" in its JSON form).
class UserAccount {
public:
    std::string email;
    std::string password;
    std::string displayName;
    bool emailVerified = false;

    const std::vector<RecoveryAnswer>& recoveryAnswers() const { return recoveryAnswers_; }
    void addRecoveryAnswer(const RecoveryAnswer& answer) { recoveryAnswers_.push_back(answer); }

private:
    std::vector<RecoveryAnswer> recoveryAnswers_;
};

} // namespace zarv
