// The account operations of UserManager that the user interface, the usage
// task and the backup engine call.

#include "usermgmt/UserManager.h"

#include "datastore/VRIdentifierRegistry.h"
#include "network/VaultringCommands.h"
#include "protocol/p2pstorage.pb.h"
#include "usermgmt/registration/RegistrationClient.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <json/value.h>

namespace zarv {

namespace {

using p2pstorageprotocol::MainUserProfile;

// Marks a recovery slot without an answer; the same value as the default index of RecoveryAnswer.
constexpr std::int32_t kNoAnswer = -1;
// getUserAccount returns this text for each recovery entry, so the interface learns which
// questions are set but not their answers.
const std::string kHiddenAnswer = "dummydata";

// An address counts as verified when the profile holds a non-empty token. verifyEmail stores it
// and changeEmail clears it; the registration service is not asked here.
bool isVerified(const MainUserProfile& profile) {
    const auto& hidden = profile.private_profile();
    return hidden.has_emailverificationtoken() && !hidden.emailverificationtoken().empty();
}

UserID userIDOf(const MainUserProfile& profile) {
    return UserID(profile.public_profile().userguid());
}

bool isOK(const RegistrationResponse& response) {
    return response.status == Poco::Net::HTTPResponse::HTTP_OK;
}

// The type is tested first because JsonCpp treats isMember on an array, string or number as an
// error. A member that is present but null counts as a key.
bool hasKey(const Json::Value& value, const char* key) {
    return value.isObject() && value.isMember(key);
}

const std::string kInvalidAnswer = "invalid recoveryData::answer";

// An empty text is wrong just for a slot that claims an answer: index 2 with "" is refused, index
// -1 with "" is fine.
bool isEmptyAnswer(std::int32_t index, const std::string& answer) {
    return index != kNoAnswer && answer.empty();
}

} // namespace

// Returns the error text, or an empty string when the answers can be used.
std::string checkRecoveryAnswers(const std::vector<RecoveryAnswer>& answers) {
    for (const RecoveryAnswer& answer : answers) {
        if (isEmptyAnswer(answer.index, answer.answer))
            return kInvalidAnswer;
    }
    return {};
}

// Runs the checks before anything is written: the answers locally, then the pool password, then
// the address. After that the profile and its mapping go to the pool, and the database and user
// key are created on this machine. An invalid identity therefore does not prove that no account
// was made; lastError_ tells the database case apart.
VRIdentifier UserManager::createUser(const std::string& vaultringPassword, const UserAccount& account) {
    const std::string invalidAnswers = checkRecoveryAnswers(account.recoveryAnswers());
    if (!invalidAnswers.empty()) {
        lastError_ = invalidAnswers;
        return {};
    }
    network::backup::commands::PostVaultringLogin poolLogin(vaultringID_, vaultringPassword);
    if (!poolLogin.sendRequest()) {
        logTrace("failed sending login request - " + poolLogin.lastError);
        lastError_ = "bad comunity password";
        authenticationFailed_ = true;
        return {};
    }
    p2pstorageprotocol::EmailToUserMapping mapping;
    const std::string inUse = "cannot use e-mail address, in-use by another user profile";
    if (!isAddressFree(account.email, inUse, mapping)) {
        // isAddressFree puts this very text into lastError_ when the address is taken, so the
        // comparison separates that case from a lookup that failed.
        if (lastError_ == inUse)
            logTrace("profile already exists - " + account.email);
        return {};
    }

    const UserID userID = newUserID();
    MainUserProfile profile;
    profile.set_protocol_version_number(1);
    auto* open = profile.mutable_public_profile();
    open->set_userguid(userID.toString());
    open->set_emailaddress(account.email);
    open->set_displayname(account.displayName);
    // Holds clear text until encryptPrivateParts has run: despite the field name, encrypted_answer
    // receives the answer as typed.
    PrivateUserProfile plain;
    plain.set_password(account.password);
    for (const RecoveryAnswer& answer : account.recoveryAnswers()) {
        auto* entry = plain.add_recovery();
        entry->set_index(answer.index);
        entry->set_encrypted_password("");
        entry->set_encrypted_answer(answer.answer);
    }
    const bool encrypted = encryptPrivateParts(plain, *profile.mutable_private_profile(), true);
    // Comes before the result is tested, so the clear text is wiped when encryption fails too.
    wipePrivateParts(plain);
    if (!encrypted)
        return {};
    if (!storeNewUserProfile(profile)) {
        logTrace("failed to store user profile - " + lastError_);
        return {};
    }

    const VRIdentifier identity =
        data::VRIdentifierRegistry::instance()->createUserDatabase(vaultringID_, userID, account.email);
    // Runs before the identity is tested, so the user key is saved even when the database could
    // not be created.
    if (!saveUserKey(account.password, userID, profile))
        return {};
    // The outcome does not affect the new account; registerEmail can repeat the request later.
    createEmailRegistration(account.email);
    if (!identity.isValid()) {
        // The account stays in the pool; a later login here creates the catalog.
        lastError_ = "account created, but its database could not be created on this machine";
    }
    return identity;
}

// Shared last step of login and password reset. It does not check the password itself: login has
// compared it with the profile beforehand, and a reset passes the one it has just stored.
VRIdentifier UserManager::joinWithUserKey(const std::string& emailAddress, const std::string& password,
                                          const MainUserProfile& profile) {
    const UserID userID = userIDOf(profile);
    bool created = false;
    const VRIdentifier identity =
        data::VRIdentifierRegistry::instance()->joinUserDatabase(vaultringID_, userID, emailAddress, created);
    if (!identity.isValid())
        return {};
    // Kept whenever it is missing, so a key lost after an earlier join comes back.
    std::vector<unsigned char> key;
    // The && saves a key just when none can be read; with a key in place the password is not used
    // and the key is not rewritten.
    if (!getUserKey(userID, key) && !saveUserKey(password, userID, profile))
        return {};
    return identity;
}

// Finds the profile through the address, checks the credentials, then joins the account's database
// on this machine. displayName and emailVerified are filled once the credentials pass, even if the
// join after that fails.
VRIdentifier UserManager::login(const std::string& emailAddress, const std::string& password,
                                std::string& displayName, bool& emailVerified) {
    MainUserProfile profile;
    if (!getUserProfileByEmail(emailAddress, profile)) {
        authenticationFailed_ = true;
        return {};
    }
    if (!hasUsableSalt(profile) || !checkCredentials(emailAddress, password, profile))
        return {};
    displayName = profile.public_profile().displayname();
    emailVerified = isVerified(profile);
    return joinWithUserKey(emailAddress, password, profile);
}

// Each answered entry holds the account password encrypted under its answer, so a right answer
// yields the password. Answers are matched to entries by position, and one wrong answer refuses
// the whole set. With entry indexes 3, -1, 5 the caller passes three answers: the first and third
// must both decrypt to the password, the second must have index -1.
std::optional<std::string> UserManager::recoverPassword(const std::vector<RecoveryAnswer>& answers,
                                                        const MainUserProfile& profile) {
    const auto& entries = profile.private_profile().recovery();
    // Equal sizes are also what makes answers[i] valid in the loop below.
    if (answers.size() != static_cast<std::size_t>(entries.size()))
        return std::nullopt;
    std::optional<std::string> password;
    for (int i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.index() == kNoAnswer) {
            if (answers[i].index != kNoAnswer)
                return std::nullopt;
            continue;
        }
        // An empty answer never unlocks an answered entry, whatever it holds.
        if (answers[i].answer.empty())
            return std::nullopt;
        std::string candidate;
        try {
            candidate = createPasswordCipher(answers[i].answer, profile.private_profile().salt())
                            ->decryptString(entry.encrypted_password(), Poco::Crypto::Cipher::ENC_NONE);
        } catch (const Poco::Exception&) {
            return std::nullopt; // a wrong answer rarely decrypts to valid padding
        }
        // Decrypting without an exception proves little, as wrong padding can look right by
        // chance; the check against the profile decides.
        if (!checkPassword(candidate, profile))
            return std::nullopt;
        // May be assigned several times, but each candidate has passed checkPassword against the
        // same profile.
        password = candidate;
    }
    // Reached without a password when there are no entries or when they are unanswered throughout.
    // Empty answers against empty entries pass the size test, 0 against 0, so without this case
    // nothing verified would look like success.
    if (!password)
        lastError_ = "no recovery answers to verify";
    return password;
}

// The recovered password is more than proof of identity: it is needed to decrypt the private
// parts, which are then encrypted again with the new one. The profile is stored in the pool before
// the local join, so an invalid identity from the join does not undo the reset.
VRIdentifier UserManager::resetUserPassword(const std::string& emailAddress, const std::vector<RecoveryAnswer>& answers,
                                            const std::string& newPassword, std::string& displayName) {
    MainUserProfile profile;
    if (!getUserProfileByEmail(emailAddress, profile)) {
        authenticationFailed_ = true;
        return {};
    }
    if (!hasUsableSalt(profile))
        return {};
    const std::optional<std::string> password = recoverPassword(answers, profile);
    if (!password)
        return {};
    PrivateUserProfile plain;
    if (!decryptPrivateParts(*password, profile.private_profile(), plain)) {
        logTrace("decryptPrivateParts failed.");
        return {};
    }
    // Has to follow the decryption, which needs the old password and fills plain.
    plain.set_password(newPassword);
    const bool encrypted = encryptPrivateParts(plain, *profile.mutable_private_profile(), false);
    wipePrivateParts(plain);
    if (!encrypted) {
        logTrace("encryptPrivateParts failed.");
        return {};
    }
    if (!updateUserProfile(userIDOf(profile), profile)) {
        logTrace("updateUserProfile failed.");
        return {};
    }
    const VRIdentifier identity = joinWithUserKey(emailAddress, newPassword, profile);
    if (!identity.isValid())
        return {};
    // Set on full success alone, unlike in login, where it is filled before the join.
    displayName = profile.public_profile().displayname();
    return identity;
}

// Merges the request into the entries by position. The list grows but does not shrink: 1 stored
// entry and 3 requested ones add two empty slots, while 1 requested against 3 stored touches just
// the first. On false, plain may be partly changed, so the caller must drop it.
bool UserManager::applyRecoveryData(const Json::Value& recoveryData, PrivateUserProfile& plain) {
    // The padding makes mutable_recovery(i) valid for each requested position.
    while (plain.recovery_size() < static_cast<int>(recoveryData.size())) {
        auto* added = plain.add_recovery();
        added->set_index(kNoAnswer);
        added->set_encrypted_password("");
        added->set_encrypted_answer("");
    }
    for (Json::ArrayIndex i = 0; i < recoveryData.size(); ++i) {
        const Json::Value& element = recoveryData[i];
        if (!hasKey(element, "index")) {
            lastError_ = "missing recoveryData::index";
            return false;
        }
        std::int32_t index = kNoAnswer;
        try {
            index = element["index"].asInt();
        } catch (const Json::Exception&) {
            lastError_ = "invalid recoveryData::index";
            return false;
        }
        auto* entry = plain.mutable_recovery(static_cast<int>(i));
        // Index -1 empties the slot but keeps its place, so the entries after it hold their
        // positions.
        if (index == kNoAnswer) {
            entry->set_index(kNoAnswer);
            entry->set_encrypted_answer("");
        } else if (element["answer"].isString()) {
            // Reached for a text answer. An element with an index and no text leaves its entry as
            // it was, index included, so answers that stay the same need not be sent again.
            const std::string answer = element["answer"].asString();
            if (isEmptyAnswer(index, answer)) {
                lastError_ = kInvalidAnswer;
                return false;
            }
            entry->set_index(index);
            entry->set_encrypted_answer(answer);
        }
    }
    return true;
}

// Requires the old password even for a new display name. The changes are made to a local copy of
// the profile, so a refusal before the final store leaves the pool as it was. Members absent from
// "useraccount" keep their stored values.
bool UserManager::updateUserAccount(const UserID& userID, const Json::Value& request) {
    if (!hasKey(request, "oldPassword")) {
        lastError_ = "missing oldPassword";
        return false;
    }
    if (!hasKey(request, "useraccount")) {
        lastError_ = "missing user account";
        return false;
    }
    MainUserProfile profile;
    if (!getUserProfile(userID, profile) || !hasUsableSalt(profile))
        return false;
    // A copy is needed: the profile's address may be overwritten below, while the credentials
    // check and changeEmail both work with the old one.
    const std::string oldEmail = profile.public_profile().emailaddress();
    const std::string oldPassword = request["oldPassword"].asString();
    if (!checkCredentials(oldEmail, oldPassword, profile))
        return false;

    const Json::Value& changes = request["useraccount"];
    bool emailChanges = false;
    if (hasKey(changes, "name")) {
        const std::string email = changes["name"].asString();
        // The address the account already has is no change of address.
        emailChanges = email != oldEmail;
        profile.mutable_public_profile()->set_emailaddress(email);
    }
    if (hasKey(changes, "displayName"))
        profile.mutable_public_profile()->set_displayname(changes["displayName"].asString());

    PrivateUserProfile plain;
    decryptPrivateParts(oldPassword, profile.private_profile(), plain);
    if (hasKey(changes, "password"))
        plain.set_password(changes["password"].asString());
    // Evaluated left to right: without "recoveryData" it goes straight to encryption, and with
    // refused recovery data encryption is not run. Either way the wipe on the next line follows.
    const bool encrypted = (!hasKey(changes, "recoveryData") || applyRecoveryData(changes["recoveryData"], plain)) &&
                           encryptPrivateParts(plain, *profile.mutable_private_profile(), false);
    wipePrivateParts(plain);
    if (!encrypted)
        return false;
    // changeEmail stores the profile itself, along with the two mappings. Calling
    // updateUserProfile as well would store it twice and raise its version by two.
    if (emailChanges)
        return changeEmail(oldEmail, profile);
    return updateUserProfile(userID, profile);
}

// Fills the account for display: the password is emptied and the answers are withheld. Recovery
// entries are appended, and UserAccount offers no way to remove them, so pass a fresh object.
bool UserManager::getUserAccount(const UserID& userID, UserAccount& account) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile))
        return false;
    account.email = profile.public_profile().emailaddress();
    account.displayName = profile.public_profile().displayname();
    account.password.clear();
    account.emailVerified = isVerified(profile);
    for (const auto& entry : profile.private_profile().recovery())
        account.addRecoveryAnswer({entry.index(), kHiddenAnswer});
    return true;
}

// Fetches and decodes the whole profile chunk for one field, so a call costs a download;
// displayName is unchanged on failure.
bool UserManager::getDisplayName(const UserID& userID, std::string& displayName) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile))
        return false;
    displayName = profile.public_profile().displayname();
    return true;
}

bool UserManager::getEmailAddress(const UserID& userID, std::string& emailAddress) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile))
        return false;
    emailAddress = profile.public_profile().emailaddress();
    return true;
}

// Works without a password, since it serves someone who has lost it. Unanswered slots are returned
// as -1 and not skipped, because recoverPassword matches answers by position and needs the same
// count.
bool UserManager::getRecoveryIndexes(const std::string& emailAddress, std::vector<std::int32_t>& indexes) {
    MainUserProfile profile;
    if (!getUserProfileByEmail(emailAddress, profile)) {
        logTrace("Unrecognized user.");
        return false;
    }
    indexes.clear();
    for (const auto& entry : profile.private_profile().recovery())
        indexes.push_back(entry.index());
    return true;
}

// Asks for the registration of the address stored in the profile, not of one given by the caller.
bool UserManager::registerEmail(const UserID& userID) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile))
        return false;
    return createEmailRegistration(profile.public_profile().emailaddress());
}

// The registration service has to accept the token before it is written to the profile; in the
// other order a refused token would make isVerified true.
bool UserManager::verifyEmail(const UserID& userID, const std::string& token) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile)) {
        logTrace("Unrecognized user.");
        return false;
    }
    if (!isOK(requestEmailVerification(profile.public_profile().emailaddress(), token))) {
        logTrace("Email verification failed");
        return false;
    }
    // Stored and not just checked, because postStatistics sends this token along with the address.
    profile.mutable_private_profile()->set_emailverificationtoken(token);
    if (!updateUserProfile(userID, profile)) {
        logTrace("failed to store user profile - " + lastError_);
        return false;
    }
    return true;
}

// Sends statistics for verified accounts alone. The test comes first because the upload passes the
// token taken from the profile.
bool UserManager::postStatistics(const UserID& userID, const Json::Value& statistics) {
    MainUserProfile profile;
    if (!getUserProfile(userID, profile)) {
        logTrace("failed to find user profile - " + lastError_);
        return false;
    }
    if (!isVerified(profile)) {
        logTrace("no email verification token in user profile");
        return false;
    }
    const auto& hidden = profile.private_profile();
    if (!isOK(requestStatsUpload(profile.public_profile().emailaddress(), hidden.emailverificationtoken(),
                                 statistics))) {
        logTrace("posting statistics failed");
        return false;
    }
    return true;
}

} // namespace zarv
