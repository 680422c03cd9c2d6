/*
 * Encrypts and decrypts byte blobs under one key file per user. Both entry points load the key
 * first, then build their result in a local buffer and swap it into the caller's output only after
 * the last OpenSSL step succeeds, so a failure leaves that output as it was. The version byte is
 * checked in the clear on opening and is also covered by the tag together with the entropy. Key
 * bytes are wiped from the buffers held here as soon as they have been used.
 */
#include "platform/DataProtection.h"

#include "platform/FileUtils.h"
#include "platform/KnownFolders.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::platform {

namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes, so 100 bytes of data become a blob of 129 with the ciphertext at offset
// 13.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes the key from memory when it goes out of scope.
struct Key {
    std::uint8_t bytes[kKeySize] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Empty when there is no configuration folder; loadOrCreateKey() then gives up before touching any
// file.
std::string keyFilePath() {
    std::string folder = userConfigFolder();
    return folder.empty() ? std::string() : folder + "/Harlix/protection.key";
}

// The key file must be a regular file of this user, closed to everyone else.
bool isPrivateKeyFile(const std::string& path) {
    struct stat info{};
    // Mode 0600 passes because 0600 & 077 is 0; 0640 leaves 040 and is refused. stat follows
    // links, so a link is judged by its target.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

bool readKey(const std::string& path, Key& key) {
    std::string content;
    if (files::readWholeFile(path, content) != 0 || content.size() != kKeySize || !isPrivateKeyFile(path)) {
        // The content may already hold key bytes when a later check refuses the file, so it is
        // wiped on this path too.
        OPENSSL_cleanse(content.data(), content.size());
        return false;
    }
    std::copy(content.begin(), content.end(), key.bytes);
    OPENSSL_cleanse(content.data(), content.size());
    return true;
}

// Loads the user's key, creating it on first use. When two processes create it
// at once, the first file published wins and both use it.
bool loadOrCreateKey(Key& key) {
    std::string path = keyFilePath();
    if (path.empty())
        return false;
    if (readKey(path, key))
        return true;
    if (::access(path.c_str(), F_OK) == 0)
        return false; // present but unusable: never replaced, it may protect stored secrets
    if (files::makeFolders(files::folderOf(path), 0700) != 0)
        return false;
    Key fresh;
    if (RAND_bytes(fresh.bytes, kKeySize) != 1)
        return false;
    std::string content(reinterpret_cast<const char*>(fresh.bytes), kKeySize);
    int error = files::createFileOnce(path, content, 0600);
    OPENSSL_cleanse(content.data(), content.size());
    // EEXIST means another process published its key first, which is no failure: that key is read
    // below.
    if (error != 0 && error != EEXIST)
        return false;
    // The published file is read back instead of using the fresh bytes, so the loser of a race
    // ends up with the winner's key.
    return readKey(path, key);
}

// The version byte is authenticated along with the caller's entropy.
Bytes associatedData(const Bytes& entropy) {
    Bytes aad;
    aad.reserve(entropy.size() + 1);
    aad.push_back(kBlobVersion);
    aad.insert(aad.end(), entropy.begin(), entropy.end());
    return aad;
}

bool addAssociatedData(EVP_CIPHER_CTX* context, const Bytes& aad) {
    int length = 0;
    // A null output pointer tells OpenSSL that the input is associated data. This has to come
    // after the key and nonce are set and before any data is passed.
    return EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1;
}

} // namespace

bool protectData(const Bytes& data, const Bytes& entropy, Bytes& blob) {
    Key key;
    if (!loadOrCreateKey(key))
        return false;
    Bytes out(kOverhead + data.size());
    out[0] = kBlobVersion;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* cipherText = nonce + kNonceSize;
    std::uint8_t* tag = cipherText + data.size();
    // GCM must not meet the same nonce twice under one key, so each call draws a new one; equal
    // data therefore gives different blobs.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return false;

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // Twelve bytes is GCM's default nonce length, so none is set. Empty data skips the update and
    // leaves length at 0, yet still gets a tag, which can be fetched only after the final step.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
        !addAssociatedData(context.get(), associatedData(entropy)) ||
        (!data.empty() &&
         EVP_EncryptUpdate(context.get(), cipherText, &length, data.data(), static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return false;
    blob.swap(out);
    return true;
}

bool unprotectData(const Bytes& blob, const Bytes& entropy, Bytes& data) {
    // The size test guards both the read of blob[0] and the subtraction below: 28 bytes are
    // refused, 29 are an empty text with its tag.
    if (blob.size() < kOverhead || blob[0] != kBlobVersion)
        return false;
    Key key;
    if (!loadOrCreateKey(key))
        return false;
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* cipherText = nonce + kNonceSize;
    std::size_t cipherSize = blob.size() - kOverhead;
    // Copied because the control call takes a non-const pointer.
    Bytes tag(cipherText + cipherSize, cipherText + cipherSize + kTagSize);
    Bytes out(cipherSize);

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The update writes plaintext before anything is verified; only the final step compares the
    // tag, so out must not be handed on earlier.
    bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        addAssociatedData(context.get(), associatedData(entropy)) &&
        (cipherSize == 0 ||
         EVP_DecryptUpdate(context.get(), out.data(), &length, cipherText, static_cast<int>(cipherSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out.data() + length, &finalLength) == 1;
    if (!opened) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    data.swap(out);
    return true;
}

} // namespace zarv::platform
