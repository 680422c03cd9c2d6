#include "utils/SecretStore.h"

#include "XdgEnvironment.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "protocol/p2pstorage.pb.h"
#include "utils/CryptoUtils.h"
#include "utils/RegistrySettings.h"

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

using Bytes = std::vector<unsigned char>;
using zarv::SecretStore;
using zarv::UserID;
using zarv::VaultRingID;

const std::string kMachine = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const VaultRingID kPool("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const UserID kUser("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
const std::string kDatabaseKey = "00112233445566778899aabbccddeeff00112233";

// A throw-away self-signed certificate and its key, only for these tests.
const char* const kCertificatePem = R"(
-----BEGIN CERTIFICATE-----
MIICFjCCAX+gAwIBAgIUOc3cHswjOL3c4PHNhD5PMAijTz0wDQYJKoZIhvcNAQEL
BQAwHDEaMBgGA1UEAwwRemFydi10ZXN0LW1hY2hpbmUwIBcNMjYxMjE0MDkxMzIy
WhgPMjEyNjExMjAwOTEzMjJaMBwxGjAYBgNVBAMMEXphcnYtdGVzdC1tYWNoaW5l
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCqpTED2c0IDTgG88S/ZlVzQPhY
IUS5JhzbB7iImNqCl1ShyRmG7Xj94LcW0NFD4oz4KJyiVMXDkLBg6ZX4Dd5MtspL
QZz9NWD/1AHbx1jGu0kJ33ZBj86Z5Lpn8qK7LOewcWw4WDHNkFgqkXu9rN12wdl5
ASMWrUt+dKDBlPOQTwIDAQABo1MwUTAdBgNVHQ4EFgQUy4F+d8E5LG08SUXGqXiA
SZhAugUwHwYDVR0jBBgwFoAUy4F+d8E5LG08SUXGqXiASZhAugUwDwYDVR0TAQH/
BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOBgQCe/gC7BOYrZA1SnDZvw6lQuODzUM8Y
lklqXppogPxxJUlq+vlX9+Xk5bnIa0yND6pbrFg42xelFhaBAWMYTR1K7aRlqE7g
YQ1LwpkHaxHKQqCO528GEKbFs19PWvyV4Ccqfz0uMJ0O8vipQzNkk5/lz5+/zNYE
Njfa0KyN317Asg==
-----END CERTIFICATE-----
)";
const char* const kPrivateKeyPem = R"(
-----BEGIN PRIVATE KEY-----
MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKqlMQPZzQgNOAbz
xL9mVXNA+FghRLkmHNsHuIiY2oKXVKHJGYbteP3gtxbQ0UPijPgonKJUxcOQsGDp
lfgN3ky2yktBnP01YP/UAdvHWMa7SQnfdkGPzpnkumfyorss57BxbDhYMc2QWCqR
e72s3XbB2XkBIxatS350oMGU85BPAgMBAAECgYAECoVuoenJFwcMoxk1rya25AL9
k0wdVlm4liY4leYW0Z6fdjO0jksfOAMd9zP9d4//EHclIPzN9M84fE+g4DMzc/oq
WHfvF5lWp1e7ZZPdA6UyydZqMPppVkfafNnabEJ4I57U+U8RFZjpM6SeK+0gZiBZ
4eyvKcQ9wuZnEDClgQJBANRBGJ2w2LgYZse4cUt82mk65W1e/eVHemndEY6wQ8oQ
WBBoG0tnOdaaEWkOZPJ3nexS4t/9WWitoBsUTXZfk5sCQQDN0LtxZu/IbdWi/G2R
GDJW9/e9G+DME+/cUVWdSv+damnZRKzcnqLKkW4uEK0Xi2bQH6g6dLw0OFaS7HWr
0mNdAkBYYkr3zx5PeonB/MHgpzrjusyygG3FPcBxuMaI3kk8KRYirtc+zNs+y6UY
VBAhD0JJmDI1B3BlsHcND6U5946lAkEAxxKkm3WzbKxAPdvnprY+yrwiVjpG315R
XUsWgoPuZrZtF4hDo0mVsFWmusvKgMGHeruEHraW6/OqWYZ58u4WyQJASQk1L56Q
1J6FxzHSmQROdVTq7DOBC1czXUHzJv+pwN1Blmh61crlRyZF/bFXOAfHlBc4rUEJ
1EVAgCTW3KxhFw==
-----END PRIVATE KEY-----
)";

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

class SecretStoreTest : public testing::Test {
protected:
    // The machine id loads once per process, so it is in place before any test runs.
    static void SetUpTestSuite()
    {
        env_ = std::make_unique<zarv::test::XdgEnvironment>();
        ASSERT_TRUE(zarv::setMachineRegistryString("machineGUID", kMachine));
    }
    static void TearDownTestSuite() { env_.reset(); }

    // The per-user hive file, as a text.
    static std::string userHiveFile()
    {
        std::ifstream in(zarv::platform::hiveFilePath(zarv::platform::Hive::User), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // True when the secret shows in the hive file, raw or as hex.
    static bool hiveShows(const std::string& secret)
    {
        const std::string hive = userHiveFile();
        std::string hex = zarv::hexEncode(secret);
        hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
        std::string upperHex = hex;
        std::transform(upperHex.begin(), upperHex.end(), upperHex.begin(), ::toupper);
        return hive.find(secret) != std::string::npos || hive.find(hex) != std::string::npos ||
               hive.find(upperHex) != std::string::npos;
    }

    static Poco::Crypto::X509Certificate certificate()
    {
        std::istringstream pem(kCertificatePem);
        return Poco::Crypto::X509Certificate(pem);
    }

    static Poco::Crypto::RSAKey keyPair()
    {
        std::istringstream privateKey(kPrivateKeyPem);
        return Poco::Crypto::RSAKey(nullptr, &privateKey, "");
    }

    static inline std::unique_ptr<zarv::test::XdgEnvironment> env_;
};

TEST_F(SecretStoreTest, DatabaseKeyRoundTripsAndDeletes)
{
    SecretStore store("backup");
    std::string key = "unchanged";
    EXPECT_FALSE(store.getDatabaseKey("never-stored", key));
    EXPECT_EQ(key, "unchanged");

    ASSERT_TRUE(store.setDatabaseKey("roundtrip", kDatabaseKey));
    EXPECT_TRUE(store.getDatabaseKey("roundtrip", key));
    EXPECT_EQ(key, kDatabaseKey);

    // Sets do not separate keys: another set reads the same value.
    std::string other;
    EXPECT_TRUE(SecretStore("storage").getDatabaseKey("roundtrip", other));
    EXPECT_EQ(other, kDatabaseKey);
    EXPECT_TRUE(store.isDatabaseEncryptionEnabled());

    EXPECT_TRUE(store.deleteDatabaseKey("roundtrip"));
    EXPECT_FALSE(store.getDatabaseKey("roundtrip", key));
    EXPECT_FALSE(store.deleteDatabaseKey("roundtrip"));
}

TEST_F(SecretStoreTest, DatabaseKeyIsBoundToItsNameAndNeverStoredInClear)
{
    // The check does see a value written in clear.
    ASSERT_TRUE(zarv::setUserRegistryBinary("Plain", "marker", bytesOf("plain marker text")));
    ASSERT_TRUE(hiveShows("plain marker text"));

    SecretStore store("backup");
    ASSERT_TRUE(store.setDatabaseKey("original", kDatabaseKey));
    EXPECT_FALSE(hiveShows(kDatabaseKey));

    zarv::platform::Bytes blob;
    ASSERT_TRUE(zarv::getUserRegistryBinary("DB", "original", blob));
    ASSERT_TRUE(zarv::setUserRegistryBinary("DB", "copied", blob));
    std::string key;
    EXPECT_FALSE(store.getDatabaseKey("copied", key));
}

TEST_F(SecretStoreTest, UserSecretIsBoundToTheMachineId)
{
    const Bytes secret = bytesOf("the user's pool key");
    ASSERT_TRUE(zarv::setUserSecret(kPool, kUser, secret));
    EXPECT_FALSE(hiveShows("the user's pool key"));

    Bytes read;
    ASSERT_TRUE(zarv::getUserSecret(kPool, kUser, read));
    EXPECT_EQ(read, secret);
    EXPECT_FALSE(zarv::getUserSecret(VaultRingID("00000000-0000-0000-0000-000000000009"), kUser, read));

    // The blob opens with this machine's id and with no other: a changed
    // "machineGUID" leaves every stored user secret unreadable.
    zarv::platform::Bytes blob;
    ASSERT_TRUE(zarv::getUserRegistryBinary("User\\" + kPool.toString(), kUser.toString(), blob));
    zarv::platform::Bytes plain;
    EXPECT_TRUE(zarv::platform::unprotectData(blob, bytesOf(kMachine), plain));
    EXPECT_FALSE(zarv::platform::unprotectData(blob, bytesOf("6ba7b811-9dad-11d1-80b4-00c04fd430c9"), plain));

    Bytes entropy;
    EXPECT_TRUE(zarv::machineIdEntropy(entropy));
    EXPECT_EQ(entropy, bytesOf(kMachine));
}

TEST_F(SecretStoreTest, VaultringProfileRoundTripsByField)
{
    const Bytes cipherKey{0x00, 0x01, 0xfe, 0xff};
    ASSERT_TRUE(zarv::saveVaultringProfile(kPool, "pool password", "pool passphrase", cipherKey));
    EXPECT_FALSE(hiveShows("pool password"));

    p2pstorageprotocol::VaultringProfile profile;
    ASSERT_TRUE(zarv::loadVaultringProfile(kPool, profile));
    EXPECT_EQ(profile.vaultringid(), kPool.toString());

    std::string password;
    std::string passphrase;
    Bytes key;
    EXPECT_TRUE(zarv::getVaultringPassword(kPool, password));
    EXPECT_TRUE(zarv::getVaultringPassphrase(kPool, passphrase));
    EXPECT_TRUE(zarv::getVaultringCipherKey(kPool, key));
    EXPECT_EQ(password, "pool password");
    EXPECT_EQ(passphrase, "pool passphrase");
    EXPECT_EQ(key, cipherKey);

    EXPECT_TRUE(zarv::deleteVaultringProfile(kPool));
    EXPECT_FALSE(zarv::loadVaultringProfile(kPool, profile));
    EXPECT_FALSE(zarv::getVaultringPassword(kPool, password));
}

TEST_F(SecretStoreTest, ProfileThatDoesNotParseFails)
{
    // A well-protected blob whose content is no profile message.
    zarv::platform::Bytes blob;
    const std::string id = kPool.toString();
    ASSERT_TRUE(zarv::platform::protectData(bytesOf("\xff\xff\xff"), bytesOf(id), blob));
    ASSERT_TRUE(zarv::setUserRegistryBinary("VRProfile", id, blob));
    p2pstorageprotocol::VaultringProfile profile;
    EXPECT_FALSE(zarv::loadVaultringProfile(kPool, profile));
    zarv::deleteVaultringProfile(kPool);
}

TEST_F(SecretStoreTest, MachineProfileIsCreatedOnceAndLoadsBack)
{
    EXPECT_FALSE(zarv::hasLocalMachineProfile());
    for (const auto& load : std::vector<std::function<void()>>{[] { zarv::loadMachineCertificate(); },
                                                               [] { zarv::loadMachineKeyPair(); },
                                                               [] { zarv::loadMachineKeyPassphrase(); }}) {
        try {
            load();
            FAIL() << "loaded a machine profile that does not exist";
        } catch (const Poco::Exception& e) {
            EXPECT_EQ(e.message(), "unable to load machine profile");
        }
    }

    const auto keys = keyPair();
    ASSERT_TRUE(zarv::createLocalMachineProfile(keys, "key passphrase", certificate()));
    EXPECT_TRUE(zarv::hasLocalMachineProfile());
    EXPECT_FALSE(hiveShows("key passphrase"));

    // A second creation is refused and changes nothing.
    EXPECT_FALSE(zarv::createLocalMachineProfile(keys, "another passphrase", certificate()));
    EXPECT_EQ(zarv::loadMachineKeyPassphrase(), "key passphrase");

    p2pstorageprotocol::LocalMachineProfile profile;
    ASSERT_TRUE(zarv::loadLocalMachineProfile(profile));
    EXPECT_EQ(profile.machineid(), kMachine);
    EXPECT_NE(profile.privatekey().find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(zarv::loadMachineCertificate().commonName(), "zarv-test-machine");
    EXPECT_EQ(zarv::loadMachineKeyPair().modulus(), keys.modulus());

    EXPECT_TRUE(zarv::deleteLocalMachineProfile());
    EXPECT_FALSE(zarv::hasLocalMachineProfile());
}

} // namespace
