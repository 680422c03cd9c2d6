#pragma once

#include "network/StorageProtocol.h"
#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarv {

namespace data {
class StoredFileVersion;
}

// Chunks are encrypted with kCipherName ("aes-256-cbc", PKCS#7 padding), a
// 32-byte key chosen by the encryption type of the plan, and the first 16
// bytes of the slice's SHA-1 as initialisation vector.
constexpr std::size_t kChunkKeyLength = 32;
constexpr std::size_t kChunkIvLength = 16;

// The key of an encryption type: 0 and 2 the pool's key, 1 the user's own
// key. Every failure throws Poco::Exception: "Failed to retrieve cipher key,
// unknown encryption type" for any other type, and the texts below.
void getCipherKey(const VRIdentifier& identity, std::int32_t encryptionType, std::vector<unsigned char>& key);
// "Failed to retrieve cipher key - " and the command's last error (among them
// "cipher key too short: N bytes"); the first 32 bytes of a longer key.
void fetchVaultringCipherKey(const VaultRingID& vaultringID, std::vector<unsigned char>& key);
// "failed to retrieve user cipher - " and the user manager's last error, or
// "cipher key too short: N bytes"; the first 32 bytes of a longer key.
void fetchUserCipherKey(const VRIdentifier& identity, std::vector<unsigned char>& key);

// The chunk cipher from the first 32 key bytes and the first 16 vector bytes;
// an empty handle when either is shorter.
Poco::Crypto::Cipher::Ptr createChunkCipher(const std::vector<unsigned char>& key,
                                            const std::vector<unsigned char>& iv);
// The cipher of a stored version's chunk: the key of the version's encryption type.
Poco::Crypto::Cipher::Ptr createVersionCipher(const VRIdentifier& identity, const data::StoredFileVersion& version,
                                              const std::vector<unsigned char>& iv);
// The chunk cipher of a key and a chunk's plainTextDigest (hex); throws
// Poco::Exception "invalid digest value" for a text that does not decode.
Poco::Crypto::Cipher::Ptr createChunkCipherFromHexDigest(const std::vector<unsigned char>& key,
                                                          const std::string& hexDigest);
// As createVersionCipher with the chunk's plainTextDigest (hex); throws
// Poco::Exception "invalid digest value" for a text that does not decode.
Poco::Crypto::Cipher::Ptr createVersionCipherFromHexDigest(const VRIdentifier& identity,
                                                           const data::StoredFileVersion& version,
                                                           const std::string& hexDigest);

} // namespace zarv
