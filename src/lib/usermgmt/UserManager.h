#pragma once

#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>

#include <string>
#include <vector>

namespace p2pstorageprotocol {
class MainUserProfile;
class MainUserProfile_PrivateUserProfile;
}

namespace zarv {

// The password cipher of a user profile: AES-256-CBC with key and vector from
// EVP_BytesToKey (SHA-256, the first 8 salt bytes, 65537 rounds). Every
// member machine reads profiles made with it, so the scheme stays as it is.
// A salt under 8 bytes fails the assertion "salt.size() >= 8".
Poco::Crypto::Cipher::Ptr createPasswordCipher(const std::string& secret, const std::string& salt);

// 8 random bytes of the cryptographic generator, none of them 0.
std::string makeSalt();

// A user account of one pool: the protected private part of its profile and
// the user key kept on this machine. Passwords, answers, keys and tokens are
// never logged nor put into an error text.
class UserManager {
public:
    using PrivateUserProfile = p2pstorageprotocol::MainUserProfile_PrivateUserProfile;

    explicit UserManager(const VaultRingID& vaultringID);

    // Plain private part (password, user key, answers in clear) into its
    // stored form. isNew makes the salt and the user key; otherwise both come
    // from plain. False for an empty password or salt.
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

    const VaultRingID& vaultringID() const { return vaultringID_; }
    const std::string& lastError() const { return lastError_; }
    bool authenticationFailed() const { return authenticationFailed_; }

protected:
    VaultRingID vaultringID_;
    std::string lastError_;
    bool authenticationFailed_ = false;
};

} // namespace zarv
