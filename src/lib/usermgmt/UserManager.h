#pragma once

#include "ui_api/json/UserAccount.h"
#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace p2pstorageprotocol {
class EmailToUserMapping;
class MainUserProfile;
class MainUserProfile_PrivateUserProfile;
}

namespace zarv {

// Where an address's e-mail mapping lives: the lower-case hex SHA-1 of its
// bytes exactly as given (no case folding, no trimming).
DHTID dhtIDForEmail(const std::string& emailAddress);

// The password cipher of a user profile: AES-256-CBC with key and vector from
// EVP_BytesToKey (SHA-256, the first 8 salt bytes, 65537 rounds). Every
// member machine reads profiles made with it, so the scheme stays as it is.
// A salt under 8 bytes fails the assertion "salt.size() >= 8".
Poco::Crypto::Cipher::Ptr createPasswordCipher(const std::string& secret, const std::string& salt);

// 8 random bytes of the cryptographic generator, none of them 0. Throws
// Poco::Exception "unable to read the random generator" when it fails.
std::string makeSalt();

// Overwrites the password, user key and answers of a plain private part
// once it is no longer needed.
void wipePrivateParts(p2pstorageprotocol::MainUserProfile_PrivateUserProfile& plain);

// Why the recovery answers can't be stored ("invalid recoveryData::answer":
// an answered entry whose answer is empty); empty when they can. An empty
// answer would let the profile's public salt alone unlock the password.
std::string checkRecoveryAnswers(const std::vector<RecoveryAnswer>& answers);

// A user account of one pool: the protected private part of its profile and
// the user key kept on this machine. Passwords, answers, keys and tokens are
// never logged nor put into an error text.
class UserManager {
public:
    using PrivateUserProfile = p2pstorageprotocol::MainUserProfile_PrivateUserProfile;

    explicit UserManager(const VaultRingID& vaultringID);

    // Account operations. An empty identity or false means failure: the
    // reason is in lastError() or the trace log, and authenticationFailed()
    // tells refused credentials apart. A refused pool key throws "Failed to
    // retrieve cipher key - ..." through every one of them.

    // A new account in the pool (after a login with the community password),
    // its catalog on this machine, its user key kept here and its e-mail
    // registration sent. Nothing is undone when a late step fails.
    VRIdentifier createUser(const std::string& vaultringPassword, const UserAccount& account);
    // Joins (or creates) the user's catalog on this machine and keeps the
    // user key here when this machine does not hold it yet.
    VRIdentifier login(const std::string& emailAddress, const std::string& password, std::string& displayName,
                       bool& emailVerified);
    // Answers by position of the stored recovery entries; every answered entry
    // must give back the password. Re-protects the account under newPassword.
    VRIdentifier resetUserPassword(const std::string& emailAddress, const std::vector<RecoveryAnswer>& answers,
                                   const std::string& newPassword, std::string& displayName);
    // The request holds "oldPassword" and "useraccount" (any of "name",
    // "displayName", "password", "recoveryData"). A value that is no text
    // where a text is expected throws the JSON library's exception.
    bool updateUserAccount(const UserID& userID, const Json::Value& request);
    // Never gives the password (empty) nor an answer ("dummydata").
    bool getUserAccount(const UserID& userID, UserAccount& account);
    bool getDisplayName(const UserID& userID, std::string& displayName);
    bool getEmailAddress(const UserID& userID, std::string& emailAddress);
    bool getRecoveryIndexes(const std::string& emailAddress, std::vector<std::int32_t>& indexes);
    bool registerEmail(const UserID& userID);
    // Network failures of the registration service reach the caller.
    bool verifyEmail(const UserID& userID, const std::string& token);
    bool postStatistics(const UserID& userID, const Json::Value& statistics);

    // Plain private part (password, user key, answers in clear) into its
    // stored form. isNew makes the salt and the user key (throws Poco::Exception
    // "unable to read the random generator" when the generator fails);
    // otherwise both come from plain. An entry whose answer is empty is
    // stored unanswered (-1). False for an empty password or salt.
    bool encryptPrivateParts(const PrivateUserProfile& plain, PrivateUserProfile& stored, bool isNew);
    // Stored form back into the plain one. Does not check the password: a
    // wrong one normally throws the cipher library's exception.
    bool decryptPrivateParts(const std::string& password, const PrivateUserProfile& stored,
                             PrivateUserProfile& plain);
    bool checkPassword(const std::string& password, const p2pstorageprotocol::MainUserProfile& profile);
    // E-mail address compared exactly; a mismatch sets authenticationFailed().
    bool checkCredentials(const std::string& emailAddress, const std::string& password,
                          const p2pstorageprotocol::MainUserProfile& profile);
    // Unwraps the user key with the password and keeps it in the protected
    // secret store under (pool id, user id).
    bool saveUserKey(const std::string& password, const UserID& userID,
                     const p2pstorageprotocol::MainUserProfile& profile);
    bool getUserKey(const UserID& userID, std::vector<unsigned char>& key);

    // The account's chunks in the pool: the profile (type 3, at the DHT id of
    // the user id, owned by the user) and the e-mail mapping (type 4, at
    // dhtIDForEmail, owned by wellKnownID() whoever writes it). Failures
    // leave their text in lastError(); a refused pool key throws "Failed to
    // retrieve cipher key - ..." to the caller.
    bool getUserProfile(const UserID& userID, p2pstorageprotocol::MainUserProfile& profile);
    bool getEmailMapping(const std::string& emailAddress, p2pstorageprotocol::EmailToUserMapping& mapping);
    // Only a live mapping (invalid absent or false) counts.
    bool findEmailMapping(const std::string& emailAddress, p2pstorageprotocol::EmailToUserMapping& mapping);
    bool getUserProfileByEmail(const std::string& emailAddress, p2pstorageprotocol::MainUserProfile& profile);
    // Raises the profile's version_number by one, then stores it at that version.
    bool updateUserProfile(const UserID& userID, p2pstorageprotocol::MainUserProfile& profile);
    // The profile as version 1, then its mapping as version 1.
    bool storeNewUserProfile(p2pstorageprotocol::MainUserProfile& profile);
    // Moves the account from oldEmail to the address the profile now holds:
    // new mapping, profile (verification token cleared), old mapping given up,
    // then a registration request for the new address. Not atomic: a failure
    // leaves the stores made before it.
    bool changeEmail(const std::string& oldEmail, p2pstorageprotocol::MainUserProfile& profile);
    // Asks the registration service to register the address; false (logged)
    // for any status but 200 and for a network or TLS failure.
    bool createEmailRegistration(const std::string& emailAddress);

    const VaultRingID& vaultringID() const { return vaultringID_; }
    const std::string& lastError() const { return lastError_; }
    bool authenticationFailed() const { return authenticationFailed_; }

protected:
    enum class ChunkLookup { Found, Missing, Failed };
    // One account chunk: fetched, decoded and parsed, or serialised, encoded
    // and stored with replication count -1. Missing only when the service
    // answered that it has no such chunk; on Failed, lookupError_ holds the
    // command's or the codec's text.
    ChunkLookup fetchChunk(const DHTID& dhtID, ChunkType type, const UserID& owner, const std::string& notFound,
                           google::protobuf::MessageLite& message);
    // Whether an address may be taken: true when it has no mapping or a
    // given-up one (then mapping holds it). False with the last error set when
    // the mapping is live or can't be read.
    bool isAddressFree(const std::string& emailAddress, const std::string& inUse,
                       p2pstorageprotocol::EmailToUserMapping& mapping);
    // False (last error "user profile has an invalid salt") for a stored
    // profile whose salt no key can be derived from.
    bool hasUsableSalt(const p2pstorageprotocol::MainUserProfile& profile);
    bool storeChunk(const DHTID& dhtID, ChunkType type, const UserID& owner, std::int32_t version,
                    const google::protobuf::MessageLite& message);
    bool storeEmailMapping(const std::string& emailAddress, const p2pstorageprotocol::EmailToUserMapping& mapping,
                           std::int32_t version);
    // The identity of this machine's catalog of the user, joined (or created)
    // with the user key kept here unless it already is.
    VRIdentifier joinWithUserKey(const std::string& emailAddress, const std::string& password,
                                 const p2pstorageprotocol::MainUserProfile& profile);
    // The password the answers give back, or empty when they give none.
    std::optional<std::string> recoverPassword(const std::vector<RecoveryAnswer>& answers,
                                               const p2pstorageprotocol::MainUserProfile& profile);
    bool applyRecoveryData(const Json::Value& recoveryData, PrivateUserProfile& plain);

    VaultRingID vaultringID_;
    std::string lastError_;
    std::string lookupError_;
    bool authenticationFailed_ = false;
};

} // namespace zarv
