/*
 * Protects the secrets of a user profile with keys derived from the password, and checks and
 * unwraps them again. The user key is random and merely wrapped under the password, so a password
 * change wraps the same key anew. encryptPrivateParts and decryptPrivateParts are inverse steps,
 * while checkPassword repeats one encryption and compares. A stored profile has to pass
 * hasUsableSalt before a key is derived from it. saveUserKey hands the unwrapped key to the secret
 * store, where getUserKey finds it.
 */
#include "usermgmt/UserManager.h"

#include "protocol/p2pstorage.pb.h"
#include "utils/CryptoUtils.h"
#include "utils/SecretStore.h"

#include <Poco/Bugcheck.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zarv {

namespace {

// Must name the same algorithm as EVP_aes_256_cbc() in createPasswordCipher, which determines the
// lengths of the key and vector passed along with this name.
constexpr const char* kCipherName = "aes-256-cbc";
constexpr int kPasswordRounds = 65537;
constexpr std::size_t kSaltLength = 8;

// The same secret and salt give the same key and vector, so equal data encrypts to equal bytes.
// checkPassword depends on this. ENC_NONE keeps the result as raw bytes, not text.
std::string encryptWith(const std::string& secret, const std::string& salt, const std::string& data) {
    return createPasswordCipher(secret, salt)->encryptString(data, Poco::Crypto::Cipher::ENC_NONE);
}

std::string decryptWith(const std::string& secret, const std::string& salt, const std::string& data) {
    return createPasswordCipher(secret, salt)->decryptString(data, Poco::Crypto::Cipher::ENC_NONE);
}

constexpr std::size_t kUserKeyLength = 32; // an AES-256 key

void readRandomBytes(unsigned char* out, std::size_t count) {
    if (!randomBytes(out, count)) {
        throw Poco::Exception("unable to read the random generator");
    }
}

std::string newUserKey() {
    std::string key(kUserKeyLength, '\0');
    readRandomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
    return key;
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

void wipe(std::string* secret) {
    wipe(*secret);
}

} // namespace

Poco::Crypto::Cipher::Ptr createPasswordCipher(const std::string& secret, const std::string& salt) {
    // EVP_BytesToKey reads exactly 8 salt bytes whatever the string's length, so a shorter salt
    // would be read past its end.
    poco_assert(salt.size() >= 8);
    unsigned char key[EVP_MAX_KEY_LENGTH] = {};
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    // Each SHA-256 block yields 32 bytes: the first block becomes the key and the first 16 bytes
    // of the second the vector. The return value is the key length, 32, or 0 on failure.
    const int keyLength = EVP_BytesToKey(cipher, EVP_sha256(), reinterpret_cast<const unsigned char*>(salt.data()),
                                         reinterpret_cast<const unsigned char*>(secret.data()),
                                         static_cast<int>(secret.size()), kPasswordRounds, key, iv);
    if (keyLength != EVP_CIPHER_key_length(cipher)) {
        throw Poco::Exception("unable to derive the password cipher");
    }
    const Poco::Crypto::CipherKey::ByteVec keyBytes(key, key + keyLength);
    const Poco::Crypto::CipherKey::ByteVec ivBytes(iv, iv + EVP_CIPHER_iv_length(cipher));
    // The arrays are overwritten only after both vectors have copied their bytes.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey(kCipherName, keyBytes, ivBytes));
}

std::string makeSalt() {
    std::string salt;
    // Zero bytes are dropped, so one draw may not be enough: a draw with one zero leaves 7 bytes,
    // and the next draw supplies the eighth from its first nonzero byte.
    while (salt.size() < kSaltLength) {
        unsigned char bytes[kSaltLength];
        readRandomBytes(bytes, sizeof bytes);
        for (unsigned char byte : bytes) {
            if (byte != 0 && salt.size() < kSaltLength) {
                salt.push_back(static_cast<char>(byte));
            }
        }
    }
    return salt;
}

void wipePrivateParts(p2pstorageprotocol::MainUserProfile_PrivateUserProfile& plain) {
    wipe(plain.mutable_password());
    wipe(plain.mutable_cipherkey());
    // In a plain private part encrypted_answer holds the answer in clear, despite its name, so it
    // is wiped like the password.
    for (auto& entry : *plain.mutable_recovery()) {
        wipe(entry.mutable_encrypted_answer());
    }
}

UserManager::UserManager(const VaultRingID& vaultringID) : vaultringID_(vaultringID) {}

bool UserManager::hasUsableSalt(const p2pstorageprotocol::MainUserProfile& profile) {
    // Any member machine can store a profile: a short salt is outside input,
    // not a program error.
    if (profile.private_profile().salt().size() >= kSaltLength) {
        return true;
    }
    lastError_ = "user profile has an invalid salt";
    return false;
}

bool UserManager::encryptPrivateParts(const PrivateUserProfile& plain, PrivateUserProfile& stored, bool isNew) {
    const std::string salt = isNew ? makeSalt() : plain.salt();
    std::string userKey = isNew ? newUserKey() : plain.cipherkey();
    const std::string& password = plain.password();
    // Checked before stored is touched, so a false result leaves it unchanged. The user key may
    // already have been generated or copied by then and is wiped here.
    if (salt.empty() || password.empty()) {
        wipe(userKey);
        return false;
    }
    // The password is encrypted under itself, which gives checkPassword a value to compare without
    // the password being stored in clear.
    stored.set_password(encryptWith(password, salt, password));
    stored.set_cipherkey(encryptWith(password, salt, userKey));
    wipe(userKey);
    stored.set_salt(salt);
    if (plain.has_emailverificationtoken()) {
        stored.set_emailverificationtoken(plain.emailverificationtoken());
    }
    // Old entries are dropped and one is added for each plain entry, answered or not, so positions
    // stay the same in both forms.
    stored.clear_recovery();
    for (const auto& entry : plain.recovery()) {
        auto* out = stored.add_recovery();
        const std::string& answer = entry.encrypted_answer();
        // An empty answer would make the password readable with the public
        // salt alone: such an entry is stored unanswered.
        if (entry.index() == -1 || answer.empty()) {
            out->set_index(-1);
            out->set_encrypted_answer("");
            out->set_encrypted_password("");
            continue;
        }
        out->set_index(entry.index());
        // The two encryptions serve opposite directions: the password opens the answer, so that
        // decryptPrivateParts can restore it for a later re-encryption, and the answer opens the
        // password, so that a forgotten one can be recovered.
        out->set_encrypted_answer(encryptWith(password, salt, answer));
        out->set_encrypted_password(encryptWith(answer, salt, password));
    }
    return true;
}

bool UserManager::decryptPrivateParts(const std::string& password, const PrivateUserProfile& stored,
                                      PrivateUserProfile& plain) {
    const std::string& salt = stored.salt();
    plain.set_password(password);
    plain.set_cipherkey(decryptWith(password, salt, stored.cipherkey()));
    plain.set_salt(salt);
    if (stored.has_emailverificationtoken()) {
        plain.set_emailverificationtoken(stored.emailverificationtoken());
    }
    plain.clear_recovery();
    for (const auto& entry : stored.recovery()) {
        auto* out = plain.add_recovery();
        out->set_index(entry.index());
        // Left empty because encryptPrivateParts builds it again from the answer and the password.
        out->set_encrypted_password("");
        // An unanswered entry was stored with an empty text, which is no ciphertext and must not
        // reach the cipher.
        out->set_encrypted_answer(entry.index() == -1 ? std::string()
                                                      : decryptWith(password, salt, entry.encrypted_answer()));
    }
    return true;
}

bool UserManager::checkPassword(const std::string& password, const p2pstorageprotocol::MainUserProfile& profile) {
    const auto& stored = profile.private_profile();
    const std::string check = encryptWith(password, stored.salt(), password);
    // CRYPTO_memcmp takes a single length, so the sizes are compared first. Its running time does
    // not depend on where the bytes differ.
    return check.size() == stored.password().size() &&
           CRYPTO_memcmp(check.data(), stored.password().data(), check.size()) == 0;
}

bool UserManager::checkCredentials(const std::string& emailAddress, const std::string& password,
                                   const p2pstorageprotocol::MainUserProfile& profile) {
    if (emailAddress == profile.public_profile().emailaddress() && checkPassword(password, profile)) {
        return true;
    }
    // Set for a wrong address and a wrong password alike; a successful check does not reset it.
    authenticationFailed_ = true;
    return false;
}

bool UserManager::saveUserKey(const std::string& password, const UserID& userID,
                              const p2pstorageprotocol::MainUserProfile& profile) {
    const auto& stored = profile.private_profile();
    std::string key = decryptWith(password, stored.salt(), stored.cipherkey());
    // The store takes a byte vector, so the key exists twice for a moment. Each copy is
    // overwritten once it has been used, and the store's result is kept until then.
    std::vector<unsigned char> bytes(key.begin(), key.end());
    wipe(key);
    const bool saved = setUserSecret(vaultringID_, userID, bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return saved;
}

bool UserManager::getUserKey(const UserID& userID, std::vector<unsigned char>& key) {
    return getUserSecret(vaultringID_, userID, key);
}

} // namespace zarv
