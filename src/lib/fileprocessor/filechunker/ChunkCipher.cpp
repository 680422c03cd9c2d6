/*
 * Finds the 32-byte key for an encryption type, from the vaultring or from the user, and builds
 * the AES cipher of one chunk from it and an initialisation vector. The createVersion functions
 * chain both steps: getCipherKey picks the source by the version's encryptionKeyID, then
 * createChunkCipher cuts key and vector to length. Failed key lookups and undecodable digests
 * throw, whereas a key or vector that is too short at createChunkCipher gives an empty handle, so
 * callers have two kinds of failure to handle.
 */
#include "fileprocessor/filechunker/ChunkCipher.h"

#include "datastore/StoredFileVersionStore.h"
#include "network/VaultringCommands.h"
#include "usermgmt/UserManager.h"
#include "utils/CryptoUtils.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>

namespace zarv {

namespace {

std::string tooShort(std::size_t length) {
    return "cipher key too short: " + std::to_string(length) + " bytes";
}

} // namespace

void getCipherKey(const VRIdentifier& identity, std::int32_t encryptionType, std::vector<unsigned char>& key) {
    switch (encryptionType) {
    case 0:
    case 2:
        fetchVaultringCipherKey(identity.vaultringID, key);
        return;
    case 1:
        fetchUserCipherKey(identity, key);
        return;
    default:
        throw Poco::Exception("Failed to retrieve cipher key, unknown encryption type");
    }
}

void fetchVaultringCipherKey(const VaultRingID& vaultringID, std::vector<unsigned char>& key) {
    network::backup::commands::GetVaultringCipher command(vaultringID);
    if (!command.sendRequest())
        throw Poco::Exception("Failed to retrieve cipher key - " + command.lastError);
    // Checked before the copy, which would otherwise run past the end. 31 bytes throw; of 40 bytes
    // the last 8 are dropped. `key` is untouched on either throw.
    if (command.key.size() < kChunkKeyLength)
        throw Poco::Exception("Failed to retrieve cipher key - " + tooShort(command.key.size()));
    key.assign(command.key.begin(), command.key.begin() + kChunkKeyLength);
}

void fetchUserCipherKey(const VRIdentifier& identity, std::vector<unsigned char>& key) {
    UserManager manager(identity.vaultringID);
    std::vector<unsigned char> userKey;
    if (!manager.getUserKey(identity.userID, userKey))
        throw Poco::Exception("failed to retrieve user cipher - " + manager.lastError());
    // The same rule as for the vaultring's key: the length is settled before `key` is written.
    if (userKey.size() < kChunkKeyLength)
        throw Poco::Exception("failed to retrieve user cipher - " + tooShort(userKey.size()));
    key.assign(userKey.begin(), userKey.begin() + kChunkKeyLength);
}

Poco::Crypto::Cipher::Ptr createChunkCipher(const std::vector<unsigned char>& key,
                                            const std::vector<unsigned char>& iv) {
    // The cipher reads a whole key's and vector's worth of bytes, whatever it is given.
    if (key.size() < kChunkKeyLength || iv.size() < kChunkIvLength)
        return {};
    const Poco::Crypto::CipherKey::ByteVec keyBytes(key.begin(), key.begin() + kChunkKeyLength);
    const Poco::Crypto::CipherKey::ByteVec ivBytes(iv.begin(), iv.begin() + kChunkIvLength);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey(kCipherName, keyBytes, ivBytes));
}

Poco::Crypto::Cipher::Ptr createVersionCipher(const VRIdentifier& identity, const data::StoredFileVersion& version,
                                              const std::vector<unsigned char>& iv) {
    std::vector<unsigned char> key;
    getCipherKey(identity, version.encryptionKeyID, key);
    return createChunkCipher(key, iv);
}

Poco::Crypto::Cipher::Ptr createChunkCipherFromHexDigest(const std::vector<unsigned char>& key,
                                                          const std::string& hexDigest) {
    std::vector<unsigned char> iv;
    // A SHA-1 in hex is 40 digits and decodes to 20 bytes, of which the cipher takes the first 16.
    // Hex that decodes to fewer than 16 bytes does not throw here: it comes back as an empty
    // handle.
    if (!hexDecode(hexDigest, iv))
        throw Poco::Exception("invalid digest value");
    return createChunkCipher(key, iv);
}

Poco::Crypto::Cipher::Ptr createVersionCipherFromHexDigest(const VRIdentifier& identity,
                                                           const data::StoredFileVersion& version,
                                                           const std::string& hexDigest) {
    std::vector<unsigned char> key;
    // The key comes first, so when both the key and the digest are bad, the caller sees the key's
    // error.
    getCipherKey(identity, version.encryptionKeyID, key);
    return createChunkCipherFromHexDigest(key, hexDigest);
}

} // namespace zarv
