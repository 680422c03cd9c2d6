#pragma once

#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>

namespace zarv {

// Compresses and encrypts one metadata chunk (a user profile, an e-mail
// mapping or a catalog copy) with the pool's key, and back. The encoded form
// is the plaintext as a zlib stream, encrypted with AES-256-CBC (PKCS#7
// padding) under the pool key, with the first 16 bytes of the chunk's DHT id
// as initialisation vector. Both directions stream; the key is fetched from
// the storage service at most once per codec.
class MetaChunkCodec {
public:
    MetaChunkCodec(const VaultRingID& vaultringID, const std::string& dhtID);
    // Uses that cipher; never fetches a key.
    explicit MetaChunkCodec(Poco::Crypto::Cipher::Ptr cipher);
    MetaChunkCodec(const MetaChunkCodec&) = delete;
    MetaChunkCodec& operator=(const MetaChunkCodec&) = delete;

    // False, with the last error unchanged, when the DHT id text is not hex
    // of at least 16 bytes. A refused key request throws Poco::Exception
    // "Failed to retrieve cipher key - ..." (also out of encode and decode).
    bool ensureCipher();

    // Signature: hex SHA-1 of the encoded bytes, ".", the version.
    bool encode(std::istream& plaintext, std::int32_t version, std::string& signature, std::ostream& encoded,
                std::int32_t& size);
    // Succeeds only for a complete chunk: valid padding and a compressed
    // stream that ends with its checksum.
    bool decode(std::istream& encoded, std::ostream& plaintext);

    static bool parseSignature(const std::string& signature, std::string& hash, std::int32_t& version);

    const std::string& lastError() const { return lastError_; }

private:
    VaultRingID vaultringID_;
    std::string dhtID_;
    Poco::Crypto::Cipher::Ptr cipher_;
    std::string lastError_;
};

// Free form of MetaChunkCodec::parseSignature. A version token that is not a
// number throws boost::bad_lexical_cast.
bool parseSignature(const std::string& signature, std::string& hash, std::int32_t& version);

// The size field of an encoded chunk is 32-bit: a count above limit fails
// with "encoded chunk too large".
constexpr std::uint64_t kMaxEncodedChunkSize = std::numeric_limits<std::int32_t>::max();
bool encodedChunkSize(std::uint64_t count, std::int32_t& size, std::string& error,
                      std::uint64_t limit = kMaxEncodedChunkSize);

} // namespace zarv
