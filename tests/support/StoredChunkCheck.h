#pragma once

// Reads a stored chunk back by hand, with OpenSSL and zlib directly (never
// through the project's own streams): AES-256-CBC with PKCS#7 padding under
// the key and the first 16 bytes of the plaintext digest, then one zlib stream.
// Header only: the test links OpenSSL's crypto library and zlib.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::test {

inline std::string toHex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Lower-case hex SHA-1 of the bytes.
inline std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return toHex(digest, sizeof digest);
}

// The decrypted bytes (the zlib stream); empty when decryption fails.
inline std::string decryptChunk(const std::string& stored, const std::vector<unsigned char>& key,
                                const std::string& plainTextDigestHex) {
    const std::vector<unsigned char> iv = fromHex(plainTextDigestHex.substr(0, 32));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string out(stored.size() + 32, '\0');
    int written = 0;
    int last = 0;
    bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                                reinterpret_cast<const unsigned char*>(stored.data()),
                                static_cast<int>(stored.size())) == 1 &&
              EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return {};
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// zlib's own uncompress of a whole zlib stream into exactly expectedLength
// bytes; empty when it fails.
inline std::string inflateChunk(const std::string& zlibStream, std::size_t expectedLength) {
    std::string out(expectedLength, '\0');
    uLongf length = static_cast<uLongf>(expectedLength);
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(zlibStream.data()),
                   static_cast<uLong>(zlibStream.size())) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

} // namespace zarv::test
