/*
 * Checks how an encryption type selects a key and how that key and an initialisation vector become
 * a cipher for chunks. Keys come from the pool at the service double or from the stored user key,
 * and both sources are set up through the seeder, so a test must store or script what it needs
 * before the lookup. Key lookups report failure by an exception, while building a cipher from
 * unsuitable bytes gives a null pointer. Ciphers are compared by what they encrypt.
 */
#include "BackupCatalogSeeder.h"

#include "fileprocessor/filechunker/ChunkCipher.h"

#include <Poco/Exception.h>

namespace zarv::test {
namespace {

class ChunkCipherTest : public ::testing::Test {
protected:
    // Returns the bare message, without the exception's class name, so tests can compare exact
    // text. A lookup that succeeds yields "no exception", which matches none of the expected
    // messages.
    std::string failureOf(std::int32_t type, const VRIdentifier& identity) {
        std::vector<unsigned char> key;
        try {
            getCipherKey(identity, type, key);
        } catch (const Poco::Exception& exception) {
            return exception.message();
        }
        return "no exception";
    }

    std::vector<unsigned char> keyOf(std::int32_t type) {
        std::vector<unsigned char> key;
        getCipherKey(seed.identity, type, key);
        return key;
    }

    // The identity's user in a pool whose key has that many bytes.
    VRIdentifier identityInPoolWithKeyLength(std::size_t length) {
        // Only the pool differs from the seeded identity; the user and machine stay the same.
        DoublePool pool;
        pool.id = newVaultRingID();
        pool.name = "short";
        pool.key.assign(length, 0x5a);
        seed.service->addPool(pool);
        return VRIdentifier(pool.id, seed.identity.userID, seed.identity.machineID);
    }

    // Equal key and vector give equal ciphertext, so this stands in for comparing the ciphers
    // themselves. A null cipher gives a text of its own instead of a crash.
    static std::string encrypt(Poco::Crypto::Cipher::Ptr cipher) {
        return cipher ? cipher->encryptString("some plaintext") : "no cipher";
    }

    BackupCatalogSeeder seed;
};

TEST_F(ChunkCipherTest, EncryptionTypesSelectTheirKeys) {
    EXPECT_EQ(seed.poolKey(), keyOf(0));
    EXPECT_EQ(seed.poolKey(), keyOf(2));
    const std::vector<unsigned char> userKey(32, 0x11);
    seed.storeUserKey(userKey);
    EXPECT_EQ(userKey, keyOf(1));
    // 3 and -1 lie just outside the known types 0 to 2.
    EXPECT_EQ("Failed to retrieve cipher key, unknown encryption type", failureOf(3, seed.identity));
    EXPECT_EQ("Failed to retrieve cipher key, unknown encryption type", failureOf(-1, seed.identity));
}

TEST_F(ChunkCipherTest, KeysTooShortAreRefusedAndLongerOnesCut) {
    EXPECT_EQ("Failed to retrieve cipher key - cipher key too short: 16 bytes",
              failureOf(0, identityInPoolWithKeyLength(16)));
    std::vector<unsigned char> key;
    // Of 48 bytes the first 32 are used.
    getCipherKey(identityInPoolWithKeyLength(48), 2, key);
    EXPECT_EQ(std::vector<unsigned char>(32, 0x5a), key);

    seed.storeUserKey(std::vector<unsigned char>(16, 1));
    EXPECT_EQ("failed to retrieve user cipher - cipher key too short: 16 bytes", failureOf(1, seed.identity));
    std::vector<unsigned char> longUserKey(40, 2);
    // The marked first byte shows which end is cut: bytes 0 to 31 stay and the last 8 go.
    longUserKey[0] = 9;
    seed.storeUserKey(longUserKey);
    EXPECT_EQ(std::vector<unsigned char>(longUserKey.begin(), longUserKey.begin() + 32), keyOf(1));
}

TEST_F(ChunkCipherTest, FailuresOfTheKeySourcesCarryTheirReason) {
    // rfind with position 0 finds the text only at the very start, so 0 means "begins with".
    EXPECT_EQ(0u, failureOf(1, seed.identity).rfind("failed to retrieve user cipher - ", 0)); // no user key
    // Scripted just before the pool key lookup that is to receive it.
    seed.service->scriptReply(ScriptedReply::jsonError(500, "pool locked"));
    const std::string refused = failureOf(0, seed.identity);
    EXPECT_EQ(0u, refused.rfind("Failed to retrieve cipher key - ", 0)) << refused;
    EXPECT_GT(refused.size(), std::string("Failed to retrieve cipher key - ").size());
}

TEST_F(ChunkCipherTest, ChunkCiphersUseTheFirst16BytesOfTheVectorAndRefuseShortInput) {
    const std::vector<unsigned char> key(32, 7);
    // 20 bytes, the length of a SHA-1 digest, with distinct values from 0 to 19 * 13 = 247. The
    // last four must not affect the cipher.
    std::vector<unsigned char> digest(20);
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(i * 13);
    const std::vector<unsigned char> iv(digest.begin(), digest.begin() + 16);
    EXPECT_EQ(encrypt(createChunkCipher(key, iv)), encrypt(createChunkCipher(key, digest)));
    EXPECT_NE(encrypt(createChunkCipher(key, iv)), encrypt(createChunkCipher(std::vector<unsigned char>(32, 8), iv)));
    // One byte short of the 16 needed.
    EXPECT_FALSE(createChunkCipher(key, std::vector<unsigned char>(15)));
    EXPECT_FALSE(createChunkCipher(std::vector<unsigned char>(16), iv));
}

TEST_F(ChunkCipherTest, VersionCiphersFollowTheVersionsEncryptionType) {
    data::StoredFileVersion version;
    version.encryptionKeyID = 0;
    // 40 hex digits are 20 bytes, 0x00 to 0x13; the first 16 are the vector below.
    const std::string digestHex = "000102030405060708090a0b0c0d0e0f10111213";
    const std::vector<unsigned char> iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(encrypt(createChunkCipher(seed.poolKey(), iv)),
              encrypt(createVersionCipherFromHexDigest(seed.identity, version, digestHex)));
    try {
        createVersionCipherFromHexDigest(seed.identity, version, "zz");
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& exception) {
        EXPECT_EQ("invalid digest value", exception.message());
    }
    // The version's encryptionKeyID is used as the encryption type, so the unknown 3 fails in the
    // key lookup and throws.
    version.encryptionKeyID = 3;
    EXPECT_THROW(createVersionCipher(seed.identity, version, iv), Poco::Exception);
}

} // namespace
} // namespace zarv::test
