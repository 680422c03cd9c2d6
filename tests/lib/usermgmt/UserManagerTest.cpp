/*
 * Covers the password layer of a user profile: deriving a cipher from a password and salt,
 * encrypting the private part under it, checking passwords against the result, and keeping the
 * user key on this machine. The tests build a plain part with plainPart, let encryptPrivateParts
 * fill a stored one, and wrap that with profileWith where a whole profile is asked for. Single
 * fields are also decrypted directly through createPasswordCipher, so the stored format is checked
 * apart from decryptPrivateParts. The fixture sets up an XdgEnvironment before its manager, and
 * the key test reads the files written beneath it.
 */
#include "usermgmt/UserManager.h"

#include "XdgEnvironment.h"
#include "protocol/p2pstorage.pb.h"
#include "utils/CryptoUtils.h"
#include "utils/MachineIdentity.h"

#include <Poco/Bugcheck.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zarv::test {
namespace {

using PrivateUserProfile = UserManager::PrivateUserProfile;
using p2pstorageprotocol::MainUserProfile;

const VaultRingID kPool("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const UserID kUser("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
const std::string kEmail = "Someone@Example.com";

// The cast keeps the low eight bits, so i = 37 gives 259 and stores 3. The text starts with a zero
// byte and is 100 bytes long, not a multiple of the 16-byte AES block, so the comparison also
// covers embedded zeros and a padded last block.
std::string patternText() {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += static_cast<char>(i * 7);
    return text;
}

std::string hexOf(const std::string& bytes) {
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(bytes.begin(), bytes.end()));
}

// The secret may be a password or a recovery answer, since both go through the same derivation.
// ENC_NONE means the bytes are raw ciphertext, neither hex nor base64.
std::string decrypt(const std::string& secret, const std::string& salt, const std::string& bytes) {
    return createPasswordCipher(secret, salt)->decryptString(bytes, Poco::Crypto::Cipher::ENC_NONE);
}

// In the plain form encrypted_answer carries the readable answer. The key, salt and
// encrypted_password are set to empty strings rather than left out, so the message counts them as
// present.
PrivateUserProfile plainPart(const std::string& password,
                             const std::vector<std::pair<int, std::string>>& answers) {
    PrivateUserProfile plain;
    plain.set_password(password);
    plain.set_cipherkey("");
    plain.set_salt("");
    for (const auto& [index, answer] : answers) {
        auto* entry = plain.add_recovery();
        entry->set_index(index);
        entry->set_encrypted_answer(answer);
        entry->set_encrypted_password("");
    }
    return plain;
}

// The stored part is copied in, so changing it afterwards does not alter a profile already built.
MainUserProfile profileWith(const PrivateUserProfile& stored) {
    MainUserProfile profile;
    profile.set_version_number(1);
    profile.set_protocol_version_number(1);
    profile.mutable_public_profile()->set_userguid(kUser.toString());
    profile.mutable_public_profile()->set_emailaddress(kEmail);
    profile.mutable_public_profile()->set_displayname("Someone");
    *profile.mutable_private_profile() = stored;
    return profile;
}

// The checks are EXPECT and not ASSERT because ASSERT returns without a value, which does not
// compile in a function that returns a cipher.
Poco::Crypto::Cipher::Ptr cipherOf(const std::string& keyHex, const std::string& ivHex) {
    std::vector<unsigned char> key, iv;
    EXPECT_TRUE(hexDecode(keyHex, key));
    EXPECT_TRUE(hexDecode(ivHex, iv));
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey("aes-256-cbc", key, iv));
}

TEST(PasswordCipher, KnownAnswer) {
    // Eight bytes is the shortest salt that passes the assertion tested at the end of this test.
    const std::string salt = {1, 2, 3, 4, 5, 6, 7, 8};
    auto cipher = createPasswordCipher("password", salt);
    // The 64 hex digits are the 32-byte key and the 32 digits the 16-byte initialisation vector
    // that aes-256-cbc takes.
    auto expected = cipherOf("8b084661798490be07e92c1c4c2ac6553f58d4faf63bd9cf0d9b2cfa3cdf581a",
                             "c4598caaaa194d34fa12987269146b9d");
    const std::string sample = patternText();
    EXPECT_EQ(expected->encryptString(sample, Poco::Crypto::Cipher::ENC_NONE),
              cipher->encryptString(sample, Poco::Crypto::Cipher::ENC_NONE));
    // The derivation is fixed by the profiles other machines wrote.
    EXPECT_EQ("b7ce282cd279a2e6f12871db1088a67b",
              hexOf(cipher->encryptString("password", Poco::Crypto::Cipher::ENC_NONE)));
    // A 15-byte salt gives the same ciphertext as its first eight bytes, so a longer salt is
    // accepted and its tail has no effect.
    EXPECT_EQ(cipher->encryptString("x", Poco::Crypto::Cipher::ENC_NONE),
              createPasswordCipher("password", salt + "ignored")->encryptString("x", Poco::Crypto::Cipher::ENC_NONE));
    // Seven bytes is one below the limit. The exception is caught by hand because its message is
    // examined too, and ADD_FAILURE keeps the test from passing when nothing is thrown.
    try {
        createPasswordCipher("password", "1234567");
        ADD_FAILURE() << "no assertion";
    } catch (const Poco::AssertionViolationException& e) {
        EXPECT_NE(std::string::npos, e.message().find("salt.size() >= 8"));
    }
}

TEST(PasswordCipher, SaltsAreEightNonZeroBytes) {
    // Among 8000 evenly distributed bytes about 31 would be zero, so a generator that let zeros
    // through would be noticed here.
    for (int draw = 0; draw < 1000; ++draw) {
        const std::string salt = makeSalt();
        ASSERT_EQ(8u, salt.size());
        ASSERT_EQ(std::string::npos, salt.find('\0'));
    }
}

class UserManagerTest : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so the machine ID is obtained with the
    // environment already in place.
    UserManagerTest() { getMachineID(true); }

    // Must stay above manager: members are constructed in this order and destroyed in reverse, so
    // the environment outlasts the manager.
    XdgEnvironment environment;
    UserManager manager{kPool};
};

TEST_F(UserManagerTest, ANewPrivatePartRoundTrips) {
    // The entry with index -1 stands between two real ones to show that it is emptied but keeps
    // its position.
    PrivateUserProfile plain = plainPart("p", {{2, "a"}, {-1, "ignored"}, {5, "blue whale"}});
    plain.set_emailverificationtoken("token-1");
    PrivateUserProfile stored;
    ASSERT_TRUE(manager.encryptPrivateParts(plain, stored, true));
    ASSERT_TRUE(stored.IsInitialized());
    const std::string salt = stored.salt();
    EXPECT_EQ(8u, salt.size());
    EXPECT_EQ("token-1", stored.emailverificationtoken());
    // The plain part came with an empty key, so these 32 bytes were created by the call itself.
    EXPECT_EQ(32u, decrypt("p", salt, stored.cipherkey()).size());
    EXPECT_TRUE(manager.checkPassword("p", profileWith(stored)));
    EXPECT_FALSE(manager.checkPassword("q", profileWith(stored)));

    ASSERT_EQ(3, stored.recovery_size());
    EXPECT_EQ(-1, stored.recovery(1).index());
    EXPECT_EQ("", stored.recovery(1).encrypted_answer());
    EXPECT_EQ("", stored.recovery(1).encrypted_password());
    // Each answer gives the password back.
    EXPECT_EQ("p", decrypt("a", salt, stored.recovery(0).encrypted_password()));
    EXPECT_EQ("p", decrypt("blue whale", salt, stored.recovery(2).encrypted_password()));

    PrivateUserProfile back;
    ASSERT_TRUE(manager.decryptPrivateParts("p", stored, back));
    ASSERT_TRUE(back.IsInitialized());
    EXPECT_EQ("p", back.password());
    EXPECT_EQ(decrypt("p", salt, stored.cipherkey()), back.cipherkey());
    EXPECT_EQ(salt, back.salt());
    EXPECT_EQ("token-1", back.emailverificationtoken());
    ASSERT_EQ(3, back.recovery_size());
    // The text "ignored" was dropped on encryption, so it comes back empty, while the index -1 and
    // the order survive.
    const std::vector<std::pair<int, std::string>> expected = {{2, "a"}, {-1, ""}, {5, "blue whale"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].first, back.recovery(i).index());
        EXPECT_EQ(expected[i].second, back.recovery(i).encrypted_answer());
        EXPECT_EQ("", back.recovery(i).encrypted_password());
    }
}

TEST_F(UserManagerTest, AnEmptyPasswordIsRefused) {
    PrivateUserProfile stored;
    EXPECT_FALSE(manager.encryptPrivateParts(plainPart("", {}), stored, true));
    EXPECT_FALSE(stored.has_cipherkey());
    // The refusal shows in the return value and leaves no error text.
    EXPECT_EQ("", manager.lastError());
}

TEST_F(UserManagerTest, APasswordChangeKeepsSaltKeyAndRecovery) {
    PrivateUserProfile stored;
    ASSERT_TRUE(manager.encryptPrivateParts(plainPart("old secret", {{1, "x"}, {-1, ""}, {3, "y"}}), stored, true));
    PrivateUserProfile plain;
    ASSERT_TRUE(manager.decryptPrivateParts("old secret", stored, plain));
    const std::string userKey = plain.cipherkey();

    plain.set_password("new secret");
    PrivateUserProfile changed;
    // With false the salt and user key are taken over from the plain part. A new key here would
    // make data encrypted under the old one unreadable.
    ASSERT_TRUE(manager.encryptPrivateParts(plain, changed, false));
    EXPECT_EQ(stored.salt(), changed.salt());
    EXPECT_TRUE(manager.checkPassword("new secret", profileWith(changed)));
    EXPECT_FALSE(manager.checkPassword("old secret", profileWith(changed)));
    EXPECT_EQ(userKey, decrypt("new secret", changed.salt(), changed.cipherkey()));
    ASSERT_EQ(3, changed.recovery_size());
    // The answers stay the same, but what they unlock must be the new password, so these entries
    // have to be encrypted again on a change.
    EXPECT_EQ("new secret", decrypt("x", changed.salt(), changed.recovery(0).encrypted_password()));
    EXPECT_EQ("new secret", decrypt("y", changed.salt(), changed.recovery(2).encrypted_password()));

    PrivateUserProfile after;
    ASSERT_TRUE(manager.decryptPrivateParts("new secret", changed, after));
    EXPECT_EQ(userKey, after.cipherkey());
    std::vector<int> indexes;
    for (const auto& entry : after.recovery())
        indexes.push_back(entry.index());
    EXPECT_EQ((std::vector<int>{1, -1, 3}), indexes);
    EXPECT_EQ("x", after.recovery(0).encrypted_answer());
    EXPECT_EQ("y", after.recovery(2).encrypted_answer());
}

TEST_F(UserManagerTest, CredentialsNeedTheExactAddress) {
    PrivateUserProfile stored;
    ASSERT_TRUE(manager.encryptPrivateParts(plainPart("pw", {}), stored, true));
    const MainUserProfile profile = profileWith(stored);
    EXPECT_TRUE(manager.checkCredentials(kEmail, "pw", profile));
    EXPECT_FALSE(manager.authenticationFailed());

    // The password is right and the address differs in case alone, so the failure comes from the
    // address comparison.
    EXPECT_FALSE(manager.checkCredentials("someone@example.com", "pw", profile));
    EXPECT_TRUE(manager.authenticationFailed());
    EXPECT_EQ("", manager.lastError());

    // The first manager already reports a failure, so a new one is needed to show that a wrong
    // password sets the flag by itself.
    UserManager other(kPool);
    EXPECT_FALSE(other.checkCredentials(kEmail, "wrong", profile));
    EXPECT_TRUE(other.authenticationFailed());
}

// A file that cannot be opened yields an empty string, so callers check for that before searching
// the text.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(UserManagerTest, TheUserKeyIsKeptProtectedOnThisMachine) {
    PrivateUserProfile stored;
    ASSERT_TRUE(manager.encryptPrivateParts(plainPart("pw", {}), stored, true));
    const std::string userKey = decrypt("pw", stored.salt(), stored.cipherkey());
    ASSERT_TRUE(manager.saveUserKey("pw", kUser, profileWith(stored)));

    std::vector<unsigned char> key;
    ASSERT_TRUE(manager.getUserKey(kUser, key));
    EXPECT_EQ(userKey, std::string(key.begin(), key.end()));
    const std::string hive = fileText(environment.configHome() + "/Harlix/user.hive");
    ASSERT_FALSE(hive.empty());
    // The key must not be readable in the hive, neither as raw bytes nor as hex digits.
    EXPECT_EQ(std::string::npos, hive.find(userKey));
    EXPECT_EQ(std::string::npos, hive.find(hexOf(userKey)));

    // The saved key belongs to one pool and one user, so changing either finds nothing.
    EXPECT_FALSE(UserManager(VaultRingID("00000000-0000-0000-0000-000000000009")).getUserKey(kUser, key));
    EXPECT_FALSE(manager.getUserKey(UserID("00000000-0000-0000-0000-000000000009"), key));

    // The same manager returned the key a moment ago, so this failure shows that it depends on the
    // protection file at each call and does not answer from memory.
    Poco::File(environment.configHome() + "/Harlix/protection.key").remove();
    EXPECT_FALSE(manager.getUserKey(kUser, key));
}

} // namespace
} // namespace zarv::test
