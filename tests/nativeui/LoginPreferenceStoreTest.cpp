/*
 * Checks how logins are kept as sealed binary values, one per pool, in one registry key of the
 * user hive. The tests write through the store's save and read back with load or loadAll, or they
 * look beneath the store at the raw value, the decoded message or the hive text. Several of them
 * change or delete values directly through the registry key, to pin down what the store then
 * skips, rejects or still lists. The test environment and the store are built anew for each test,
 * so no login carries over.
 */
#include "nativeui/LoginPreferenceStore.h"

#include "LoginTestSupport.h"
#include "QtTestEnvironment.h"
#include "RegistryTestSupport.h"
#include "platform/DataProtection.h"
#include "platform/Hex.h"
#include "protocol/p2pstorage.pb.h"
#include "utils/Identifiers.h"
#include "utils/SecretStore.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using zarv::nativeui::LoginPreference;
using zarv::nativeui::LoginPreferenceStore;
using zarv::platform::Bytes;
using zarv::platform::Hive;
using zarv::platform::RegistryKey;
using zarv::platform::RegistryStatus;
using zarv::platform::RegistryValue;
using zarv::test::loginKeyPath;

// Full 36-character IDs that differ only in their eighth character, which is 0, 1 and 2 for A, B
// and C.
const std::string kPoolA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kPoolB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const std::string kPoolC = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// env is declared before store, so the store is created inside the test environment and destroyed
// before it ends.
class LoginPreferenceStoreTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;
    LoginPreferenceStore store;

    // Gives direct access to the key, past the store. The call creates the key when it does not
    // exist yet, which NoKeyOrNoLoginsListsNothing uses to go from no key to a key without logins.
    RegistryKey loginKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::create(Hive::User, loginKeyPath(), key), RegistryStatus::Ok);
        return key;
    }
    // The value as it lies in the registry, still sealed; unprotectData is needed to read it.
    Bytes storedBytes(const std::string& name) {
        return zarv::test::readRegistryValue(Hive::User, loginKeyPath(), name).data;
    }
};

// password goes into save and loadedPassword must come back from load. The two differ only when
// savePassword is false: "secret" goes in and "" comes out.
struct RoundTrip {
    const char* title;
    bool savePassword;
    std::string password;
    std::string loadedPassword;
};

TEST_F(LoginPreferenceStoreTest, PasswordIsKeptExactlyWhenAskedFor) {
    // All three rows save to the same pool, so each save also replaces the login of the row
    // before.
    for (const RoundTrip& c : {RoundTrip{"not kept", false, "secret", ""}, RoundTrip{"kept", true, "secret", "secret"},
                               RoundTrip{"kept empty", true, "", ""}}) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(store.save({kPoolA, "alice", c.password, c.savePassword}));
        LoginPreference loaded;
        ASSERT_TRUE(store.load(kPoolA, loaded));
        EXPECT_EQ(loaded.vaultringID, kPoolA);
        EXPECT_EQ(loaded.userName, "alice");
        EXPECT_EQ(loaded.password, c.loadedPassword);
        EXPECT_EQ(loaded.savePassword, c.savePassword);

        // The stored message: one Credentials naming the pool with one Credential.
        Bytes plain;
        // The bytes of the pool ID are the second input to the unsealing and must match those used
        // when the login was sealed.
        ASSERT_TRUE(zarv::platform::unprotectData(storedBytes(kPoolA), Bytes(kPoolA.begin(), kPoolA.end()), plain));
        p2pstorageprotocol::Credentials message;
        ASSERT_TRUE(message.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
        EXPECT_EQ(message.vaultringid(), kPoolA);
        ASSERT_EQ(message.credentials_size(), 1);
        EXPECT_EQ(message.credentials(0).vaultringid(), kPoolA);
        EXPECT_EQ(message.credentials(0).username(), "alice");
        // The presence of the field, not its text, tells "kept empty" from "not kept": both load
        // as "", but only the first has a password stored.
        EXPECT_EQ(message.credentials(0).has_password(), c.savePassword);
    }
}

// The second save does not keep its password, so the empty password here also shows that the
// earlier "one" was dropped and not left beside the new name.
TEST_F(LoginPreferenceStoreTest, SecondSaveReplacesTheFirst) {
    ASSERT_TRUE(store.save({kPoolA, "alice", "one", true}));
    ASSERT_TRUE(store.save({kPoolA, "bob", "two", false}));
    std::vector<LoginPreference> all;
    ASSERT_TRUE(store.loadAll(all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].userName, "bob");
    EXPECT_FALSE(all[0].savePassword);
    EXPECT_EQ(all[0].password, "");
}

TEST_F(LoginPreferenceStoreTest, EmptyUserOrPoolWritesNothing) {
    ASSERT_TRUE(store.save({kPoolA, "alice", "pw", true}));
    // Comparing the whole hive text before and after catches a write under any name, not just
    // under the two that the refused saves were given.
    const std::string before = zarv::test::userHiveText();
    EXPECT_FALSE(store.save({kPoolB, "", "pw", true}));
    EXPECT_FALSE(store.save({"", "alice", "pw", true}));
    EXPECT_EQ(zarv::test::userHiveText(), before);
}

// loadAll returns false in both situations: before the key exists, and when it holds only a value
// that is no login.
TEST_F(LoginPreferenceStoreTest, NoKeyOrNoLoginsListsNothing) {
    std::vector<LoginPreference> all;
    EXPECT_FALSE(store.loadAll(all));
    EXPECT_TRUE(all.empty());
    loginKey().setValue("other", RegistryValue::dword(1));
    EXPECT_FALSE(store.loadAll(all));
    EXPECT_TRUE(all.empty());
}

// Saves C, A, B and then C again. The second save of C changes its user name but not its place, so
// the list is C, A, B and neither sorted by ID nor ordered by the latest save.
TEST_F(LoginPreferenceStoreTest, ListingKeepsTheOrderOfFirstWriting) {
    for (const std::string& pool : {kPoolC, kPoolA, kPoolB})
        ASSERT_TRUE(store.save({pool, "user " + pool.substr(7, 1), "", false}));
    ASSERT_TRUE(store.save({kPoolC, "again", "", false}));
    std::vector<LoginPreference> all;
    ASSERT_TRUE(store.loadAll(all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].vaultringID, kPoolC);
    EXPECT_EQ(all[0].userName, "again");
    EXPECT_EQ(all[1].vaultringID, kPoolA);
    EXPECT_EQ(all[2].vaultringID, kPoolB);
}

// B is damaged between A and C in writing order. loadAll returns false at B but leaves A, which it
// had already read, in the list; C is intact and still not listed.
TEST_F(LoginPreferenceStoreTest, AnUnreadableLoginStopsTheListing) {
    struct Damage {
        const char* title;
        std::function<void(zarv::test::QtTestEnvironment&, const RegistryKey&)> apply;
    };
    const Damage damages[] = {
        {"altered byte",
         [this](auto&, const RegistryKey& key) {
             Bytes bytes = storedBytes(kPoolB);
             // Flips one bit in the middle of the sealed bytes. Name, type and length stay right,
             // so only the unsealing can notice the change.
             bytes[bytes.size() / 2] ^= 0x01;
             key.setValue(kPoolB, RegistryValue::binary(bytes));
         }},
        {"another user's key file",
         [](zarv::test::QtTestEnvironment& env, const RegistryKey& key) {
             Bytes sealed;
             const std::string keyFile = env.configHome() + "/Harlix/protection.key";
             const std::string saved = keyFile + ".saved";
             // With the key file moved aside, the three bytes are sealed without the key that the
             // saved logins use. Moving it back puts the old key in force again, which leaves B
             // bound to the right pool ID but sealed under a foreign key.
             std::filesystem::rename(keyFile, saved);
             ASSERT_TRUE(zarv::platform::protectData(Bytes{1, 2, 3}, Bytes(kPoolB.begin(), kPoolB.end()), sealed));
             std::filesystem::rename(saved, keyFile);
             key.setValue(kPoolB, RegistryValue::binary(sealed));
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.title);
        for (const std::string& pool : {kPoolA, kPoolB, kPoolC})
            ASSERT_TRUE(store.save({pool, "alice", "pw", true}));
        damage.apply(env, loginKey());
        std::vector<LoginPreference> all;
        EXPECT_FALSE(store.loadAll(all));
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].vaultringID, kPoolA);
        LoginPreference one;
        EXPECT_FALSE(store.load(kPoolB, one));
        // Removes all three logins so that the next kind of damage again starts with A, B and C
        // written in that order.
        loginKey().deleteValue(kPoolA);
        loginKey().deleteValue(kPoolB);
        loginKey().deleteValue(kPoolC);
    }
}

TEST_F(LoginPreferenceStoreTest, ListingReadsOnlyBinaryValuesWithPoolIdNames) {
    ASSERT_TRUE(store.save({kPoolA, "alice", "", false}));
    const Bytes sealed = storedBytes(kPoolA);
    // One character short of a pool ID. The login saved under it opens through load, which takes
    // the name it is given, but loadAll passes over it.
    const std::string shortName = kPoolA.substr(0, 35);
    // Bound to its own name, as a save under that name would do.
    ASSERT_TRUE(store.save({shortName, "short", "", false}));
    loginKey().setValue(std::string(36, 'x'), RegistryValue::string("not a login"));

    std::vector<LoginPreference> all;
    ASSERT_TRUE(store.loadAll(all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].vaultringID, kPoolA);
    LoginPreference byName;
    ASSERT_TRUE(store.load(shortName, byName));
    EXPECT_EQ(byName.userName, "short");

    // Unlike the two values skipped above, a binary value with a 256-character name makes loadAll
    // return false. The login of pool A is still delivered.
    loginKey().setValue(std::string(256, 'y'), RegistryValue::binary(sealed));
    all.clear();
    EXPECT_FALSE(store.loadAll(all));
    EXPECT_EQ(all.size(), 1u);
}

// Since the pool ID is bound into the sealing, bytes copied from A to B do not open under B,
// although they are unaltered.
TEST_F(LoginPreferenceStoreTest, ValueCopiedUnderAnotherPoolDoesNotOpen) {
    ASSERT_TRUE(store.save({kPoolA, "alice", "pw", true}));
    loginKey().setValue(kPoolB, RegistryValue::binary(storedBytes(kPoolA)));
    LoginPreference loaded;
    EXPECT_FALSE(store.load(kPoolB, loaded));
}

// Secret and login are stored for the same pool ID. One listed login shows that the secret is not
// taken for a login, and the unchanged 9, 8, 7 that saving the login did not disturb the secret.
TEST_F(LoginPreferenceStoreTest, SecretStoreSubkeyAndLoginOfOnePoolLeaveEachOtherAlone) {
    ASSERT_TRUE(zarv::setMachineRegistryString("machineGUID", kPoolC));
    const zarv::UserID user("6ba7b813-9dad-11d1-80b4-00c04fd430c8");
    const std::vector<unsigned char> secret{9, 8, 7};
    ASSERT_TRUE(zarv::setUserSecret(zarv::VaultRingID(kPoolA), user, secret));
    ASSERT_TRUE(store.save({kPoolA, "alice", "pw", true}));

    std::vector<LoginPreference> all;
    ASSERT_TRUE(store.loadAll(all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].password, "pw");
    std::vector<unsigned char> read;
    ASSERT_TRUE(zarv::getUserSecret(zarv::VaultRingID(kPoolA), user, read));
    EXPECT_EQ(read, secret);
}

TEST_F(LoginPreferenceStoreTest, PasswordNeverLandsInTheHiveInClear) {
    const std::string password = "UnmistakablePassword";
    ASSERT_TRUE(store.save({kPoolA, "alice", password, true}));
    const std::string hive = zarv::test::userHiveText();
    // Binary data may stand in the hive text as hex digits, so the password is searched for in
    // that form as well as in plain letters.
    const std::string hex = zarv::platform::hex::encode(Bytes(password.begin(), password.end()));
    EXPECT_EQ(hive.find(password), std::string::npos);
    EXPECT_EQ(hive.find(hex), std::string::npos);
}

} // namespace
