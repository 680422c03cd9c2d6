// The account operations of UserManager: this process is one machine, set up
// as the agent sets itself up; a second machine runs in a child process with
// its own folders, hives and machine id. Both use one storage-service double
// (the pool and its community password) and one registration double.

#include "MachineTestSupport.h"
#include "RegistrationTestSupport.h"
#include "RegistryTestSupport.h"
#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"
#include "agent/BackupInitializer.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/KeyValueStore.h"
#include "protocol/p2pstorage.pb.h"
#include "usermgmt/UserManager.h"
#include "utils/CryptoUtils.h"
#include "utils/MachineIdentity.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zarv::test {
namespace {

using p2pstorageprotocol::MainUserProfile;

// Names the file through which a child process plays the second machine.
const char* const kSecondMachineVariable = "ZARV_TEST_SECOND_MACHINE";

// The pool id is the last part of the path and the user id is the value name below it, so the keys
// of several users of one pool lie side by side under one registry key.
std::string userKeyPath(const VaultRingID& pool) {
    return kProductRegistryKey + "User\\" + pool.toString();
}

// Gives the bytes as the registry holds them, not the key that getUserKey returns. Comparing two
// such reads shows whether a login in between changed the stored value.
platform::Bytes userKeyBlob(const VaultRingID& pool, const UserID& user) {
    return readRegistryValue(platform::Hive::User, userKeyPath(pool), user.toString()).data;
}

// The validity test comes first, so no database path is built from the identity of a failed login;
// such an identity simply counts as having no catalog.
bool catalogExists(const VRIdentifier& identity) {
    return identity.isValid() && Poco::File(data::backupDatabasePath(identity)).exists();
}

// A text that doesn't parse is recorded as a non-fatal failure together with the text, and the
// caller still gets a value. The tests therefore go on and may report follow-up failures after the
// first one.
Json::Value parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Run only as the second machine, in the child a test starts: reads the
// storage port, pool, address, password and user id from the file.
TEST(SecondMachine, DISABLED_LogsInTwice) {
    // The variable is set for the child alone. If this test is started by hand without it, it
    // stops here, before any folder or setting is touched.
    const char* file = std::getenv(kSecondMachineVariable);
    ASSERT_NE(nullptr, file);
    std::ifstream input(file);
    std::string port, poolText, email, password, userText;
    std::getline(input, port);
    std::getline(input, poolText);
    std::getline(input, email);
    std::getline(input, password);
    std::getline(input, userText);

    // Stands before the first registry write and the first getMachineID, so that what these leave
    // behind belongs to this object's folders and not to those of the parent.
    XdgEnvironment folders;
    // The port is that of the double running in the parent process, which is how both machines
    // come to see the same accounts. std::stoi throws if the line holds no number, which gtest
    // reports as a failure.
    ASSERT_TRUE(setMachinePortNumber(static_cast<std::uint16_t>(std::stoi(port))));
    ASSERT_TRUE(setMachineRegistryWord("UseHTTP", 1));
    setUpSqliteAsTheAgentDoes();
    getMachineID(true);
    Poco::AutoPtr<MemberMachineApplication> application(new MemberMachineApplication);
    startNotifications(*application);

    const VaultRingID pool(poolText);
    const UserID user(userText);
    UserManager manager(pool);
    std::vector<unsigned char> key;
    // This machine must start without the key. Otherwise the successful getUserKey after the login
    // would prove nothing.
    ASSERT_FALSE(manager.getUserKey(user, key));
    std::string displayName;
    bool verified = true;
    const VRIdentifier first = manager.login(email, password, displayName, verified);
    ASSERT_TRUE(first.isValid()) << manager.lastError();
    // The identity carries the machine id of the process that logs in, not that of the machine
    // where the account was created. The same user thus has one identity per machine.
    EXPECT_EQ(getMachineID(), first.machineID);
    EXPECT_TRUE(catalogExists(first));
    ASSERT_TRUE(manager.getUserKey(user, key));
    // Taken between the two logins; the comparison below needs the bytes exactly as the first
    // login left them.
    const platform::Bytes blob = userKeyBlob(pool, user);

    // A separate UserManager, so the second login can't lean on anything the first object kept in
    // memory and has to find the key in the registry.
    UserManager again(pool);
    const VRIdentifier second = again.login(email, password, displayName, verified);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(blob == userKeyBlob(pool, user)) << "the key was written again";
    // Written as the last step: a failed ASSERT above returns early and leaves no marker. A failed
    // EXPECT still gets here, and the parent learns of it from the exit code instead.
    std::ofstream(std::string(file) + ".done") << "done\n";
}

::testing::Environment* const thisMachine =
    ::testing::AddGlobalTestEnvironment(new AgentMachine(kSecondMachineVariable));

const std::string kCommunityPassword = "community";
const std::string kPassword = "first password";
const std::string kNewPassword = "second password";
// The entry {-1, ""} stands for a question left unanswered. It sits in the middle on purpose of
// position: a reset must give its answers in the same places, so such a gap has to survive storing
// and reading.
const std::vector<RecoveryAnswer> kAnswers = {{3, "blue"}, {-1, ""}, {7, "rex"}};

// Each test gets its own pool and its own registration double, while the storage double and the
// trace belong to the process-wide AgentMachine. Tests therefore mostly compare counts taken
// before and after a step instead of expecting absolute numbers from the shared two.
class AccountOperationsTest : public ::testing::Test {
public: // the tables' cases prepare through the fixture
    // A new registration double begins with no recorded requests, which is why tests can expect
    // exactly one request to "/registration" after a single create().
    void SetUp() override {
        registration = std::make_unique<RegistrationServiceDouble>();
        pool = service().addPool("Home", kCommunityPassword);
    }

    void TearDown() override {
        // Every open catalog holds a thread of the framework's default pool.
        for (const auto& identity : identities)
            data::BackupDBConnectionMgr::instance()->removeSessionPool(identity);
        // Runs after every test, so a test that brings in a new password or answer must have it in
        // this list to get it searched for. "green", for example, appears only in the update of
        // recovery data.
        std::vector<std::string> secrets = {kCommunityPassword, kPassword, kNewPassword, "blue", "rex", "green"};
        for (const auto& token : tokens)
            secrets.push_back(token);
        for (const auto& key : keys)
            secrets.push_back(key);
        // Comes last, once the tokens and keys the test gathered are in the list. It looks at the
        // trace and at what the registration double received.
        expectNoSecretsIn(trace(), *registration, secrets);
    }

    static StorageServiceDouble& service() { return *AgentMachine::service; }
    static TraceCapture& trace() { return *AgentMachine::trace; }

    // Only the address and the answers vary; the password is kPassword, which the logins below
    // rely on. The answers are handed over in order and without a check here, so that an entry
    // such as {4, ""} can be used to see createUser refuse it.
    UserAccount account(const std::string& email, const std::vector<RecoveryAnswer>& answers = kAnswers) const {
        UserAccount made;
        made.email = email;
        made.password = kPassword;
        made.displayName = "Ann";
        for (const auto& answer : answers)
            made.addRecoveryAnswer(answer);
        return made;
    }

    // A new account; remembers its user key's hex among the secrets.
    VRIdentifier create(const std::string& email, const std::vector<RecoveryAnswer>& answers = kAnswers) {
        UserManager manager(pool.id);
        const VRIdentifier identity = manager.createUser(kCommunityPassword, account(email, answers));
        EXPECT_TRUE(identity.isValid()) << manager.lastError();
        // Remembered even if creation failed, since the failure above is non-fatal and the caller
        // decides whether to stop. Tests that use the identity further should assert that it is
        // valid.
        identities.push_back(identity);
        std::vector<unsigned char> key;
        if (manager.getUserKey(identity.userID, key)) {
            // The first 32 hex digits stand for 16 bytes of the key. Searching for this beginning
            // finds a trace that shows the whole key as well as one that shows just its first
            // half.
            std::string hex = hexEncode(key).substr(0, 32);
            keys.push_back(hex);
            // The second copy has the letters A to F in upper case, so that a trace written in
            // that form is found too.
            for (char& c : hex)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            keys.push_back(hex);
        }
        return identity;
    }

    // Reads through a new UserManager for each call, so the result doesn't depend on the manager
    // under test. If the read fails, the failure is recorded and a profile with nothing filled in
    // is returned, whose version then won't match what the caller expects.
    MainUserProfile profileOf(const UserID& user) {
        UserManager manager(pool.id);
        MainUserProfile profile;
        EXPECT_TRUE(manager.getUserProfile(user, profile)) << manager.lastError();
        return profile;
    }

    // Takes the key by the other route: from the profile in the pool, opened with the password,
    // instead of from this machine's registry. Equal results from both routes show that the
    // machine keeps the right key. Nothing but the profile read is checked here, so callers have
    // to compare the returned text.
    std::string unwrappedKey(const UserID& user, const std::string& password) {
        UserManager manager(pool.id);
        UserManager::PrivateUserProfile plain;
        manager.decryptPrivateParts(password, profileOf(user).private_profile(), plain);
        return plain.cipherkey();
    }

    // The manager comes from the caller because lastError, authenticationFailed and getUserKey are
    // asked of it afterwards. The display name and the verified flag are dropped; tests that need
    // them call UserManager::login directly.
    VRIdentifier login(const std::string& email, const std::string& password, UserManager& manager) {
        std::string displayName;
        bool verified = false;
        return manager.login(email, password, displayName, verified);
    }

    bool verify(const VRIdentifier& identity, const std::string& email) {
        // The token is taken from the registration double, so the address must have been
        // registered by an earlier create(). Without a token a failure is recorded and an empty
        // one is tried.
        const auto token = registration->verificationToken(email);
        EXPECT_TRUE(token.has_value());
        // Stored before the token is used, so TearDown searches for it whether or not the
        // verification succeeds.
        tokens.push_back(token.value_or(""));
        UserManager manager(pool.id);
        return manager.verifyEmail(identity.userID, token.value_or(""));
    }

    // Held by pointer so that SetUp can build it anew for each test.
    std::unique_ptr<RegistrationServiceDouble> registration;
    DoublePool pool;
    std::vector<std::string> tokens;
    // Holds two entries for each key that create() could read: the hex prefix as encoded and its
    // upper-case form.
    std::vector<std::string> keys;
    // The accounts whose session pools TearDown removes. A test that gets a catalog by a path
    // other than create() has to add the identity itself.
    std::vector<VRIdentifier> identities;
};

TEST_F(AccountOperationsTest, ANewAccountIsInThePoolInItsCatalogAndRegistered) {
    const std::string email = freshAddress();
    const VRIdentifier identity = create(email);
    ASSERT_TRUE(identity.isValid());
    EXPECT_EQ(pool.id, identity.vaultringID);
    EXPECT_EQ(getMachineID(), identity.machineID);
    ASSERT_TRUE(catalogExists(identity));
    {
        // The inner block ends the session as soon as the value has been read, so it isn't held
        // open through the rest of the test and into TearDown, which removes the session pool.
        Poco::Data::Session session = data::getBackupSession(identity);
        std::string stored;
        EXPECT_TRUE(data::KeyValueStore(&session).getValue("emailAddress", stored, ""));
        EXPECT_EQ(email, stored);
    }
    UserManager manager(pool.id);
    std::vector<unsigned char> key;
    ASSERT_TRUE(manager.getUserKey(identity.userID, key));
    // The key in the registry and the key wrapped in the pool's profile have to be the same bytes;
    // otherwise a second machine, which only has the profile, would work with a different key.
    EXPECT_EQ(unwrappedKey(identity.userID, kPassword), std::string(key.begin(), key.end()));

    // An account is two chunks: the profile, filed under an id made from the user id, and the
    // mapping, filed under an id made from the address. A login starts from the address and needs
    // both.
    EXPECT_TRUE(service().chunk(pool.id, makeDHTID(identity.userID).str(), ChunkTypeMainUserProfile).has_value());
    EXPECT_TRUE(service().chunk(pool.id, dhtIDForEmail(email).str(), ChunkTypeEmailMapping).has_value());
    const MainUserProfile profile = profileOf(identity.userID);
    EXPECT_EQ(1, profile.protocol_version_number());
    EXPECT_EQ("Ann", profile.public_profile().displayname());
    const auto registered = registration->requestsTo("/registration");
    // An ASSERT and not an EXPECT, because the next line reads the first element.
    ASSERT_EQ(1u, registered.size());
    EXPECT_EQ(email, parsed(registered[0].body)["email"].asString());
}

TEST_F(AccountOperationsTest, AccountsThatAreNotCreated) {
    // prepare makes the situation and returns the address to try. logPrefix is a function because
    // one of the expected messages ends with that address, which is known only once prepare has
    // run.
    struct Case {
        const char* name;
        std::function<std::string(AccountOperationsTest&)> prepare; // gives the address to create
        std::string communityPassword;
        std::string lastError;
        bool authenticationFailed;
        std::function<std::string(const std::string&)> logPrefix;
    };
    const Case cases[] = {
        {"wrong community password", [](AccountOperationsTest&) { return freshAddress(); }, "wrong",
         "bad comunity password", true,
         [](const std::string&) { return std::string("failed sending login request - invalid password"); }},
        {"address with a live mapping",
         [](AccountOperationsTest& test) {
             // The first create() succeeds and leaves a mapping in use, so the attempt in the loop
             // fails although its community password is right. The authentication flag must stay
             // false in this case.
             const std::string email = freshAddress();
             test.create(email);
             return email;
         },
         kCommunityPassword, "cannot use e-mail address, in-use by another user profile", false,
         [](const std::string& email) { return "profile already exists - " + email; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = c.prepare(*this);
        // Counted after prepare, because the second case adds the chunks of a whole account there.
        // Counting earlier would blame them on the refused attempt.
        const std::size_t chunks = service().chunkCount();
        UserManager manager(pool.id);
        EXPECT_FALSE(manager.createUser(c.communityPassword, account(email)).isValid());
        EXPECT_EQ(c.lastError, manager.lastError());
        EXPECT_EQ(c.authenticationFailed, manager.authenticationFailed());
        EXPECT_EQ(1u, trace().countStartingWith(c.logPrefix(email)));
        // A refused creation must leave nothing behind: a profile without a mapping, or a mapping
        // without a profile, would show as a changed count.
        EXPECT_EQ(chunks, service().chunkCount());
    }
}

TEST_F(AccountOperationsTest, AnAddressGivenUpCanBeTakenByANewAccount) {
    const std::string email = freshAddress();
    const VRIdentifier first = create(email);
    UserManager manager(pool.id);
    // Moving the first account to another address releases the old one. The old mapping chunk
    // stays in the pool but is marked invalid, and creation has to treat it as free.
    ASSERT_TRUE(manager.updateUserAccount(
        first.userID, parsed(R"({"oldPassword": ")" + kPassword + R"(", "useraccount": {"name": ")" + freshAddress() +
                             R"("}})")))
        << manager.lastError();

    const VRIdentifier second = create(email);
    ASSERT_TRUE(second.isValid());
    EXPECT_NE(first.userID, second.userID);
    UserManager loginManager(pool.id);
    // The login must lead to the new user id. Getting the first one would mean that the mapping
    // had not been overwritten.
    EXPECT_EQ(second, login(email, kPassword, loginManager));
}

// Points the data folder below a plain file for the object's life.
class UnwritableDataFolder {
public:
    // XDG_DATA_HOME must already be set, since a std::string can't be built from the null pointer
    // getenv gives for a missing variable.
    UnwritableDataFolder() : saved_(std::getenv("XDG_DATA_HOME")) {
        const std::string blocker = AgentMachine::folders->root() + "/not-a-folder";
        // The temporary stream is closed at the end of this statement, so the file exists before
        // the variable points below it. A folder can't be created under a plain file even by root,
        // whereas taking away write permission would not stop root.
        std::ofstream(blocker) << "x";
        setenv("XDG_DATA_HOME", (blocker + "/data").c_str(), 1);
    }
    // Puts the old path back at the end of the block, also when a failed ASSERT leaves it early,
    // so later tests find their data folder again.
    ~UnwritableDataFolder() { setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(AccountOperationsTest, AnAccountWhoseCatalogCannotBeMadeIsCompletedByALogin) {
    const std::string email = freshAddress();
    data::getBackupRegistrySession(); // the registry is open: only the new catalog can't be made
    UserManager manager(pool.id);
    {
        // Blocks just the creation. The block has to end before the login below, which needs a
        // writable data folder to make the catalog.
        UnwritableDataFolder blocked;
        // The result is an invalid identity even though the account now exists in the pool;
        // lastError is what tells the caller that a login can still complete it.
        EXPECT_FALSE(manager.createUser(kCommunityPassword, account(email)).isValid());
    }
    EXPECT_EQ("account created, but its database could not be created on this machine", manager.lastError());
    // The registration is sent despite the missing catalog, so the later login has no need to make
    // up for it.
    EXPECT_EQ(1u, registration->requestsTo("/registration").size());

    UserManager loginManager(pool.id);
    const VRIdentifier identity = login(email, kPassword, loginManager);
    // This account didn't come from create(), so its session pool is put on the list for TearDown
    // by hand.
    identities.push_back(identity);
    ASSERT_TRUE(identity.isValid()) << loginManager.lastError();
    EXPECT_TRUE(catalogExists(identity));
    std::vector<unsigned char> key;
    ASSERT_TRUE(loginManager.getUserKey(identity.userID, key));
    EXPECT_EQ(unwrappedKey(identity.userID, kPassword), std::string(key.begin(), key.end()));
}

TEST_F(AccountOperationsTest, ALoginGivesTheAccountAndItsVerification) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    UserManager manager(pool.id);
    std::string displayName;
    // Starts as true so that the false expected below must have been written by login.
    bool verified = true;
    EXPECT_EQ(created, manager.login(email, kPassword, displayName, verified));
    EXPECT_EQ("Ann", displayName);
    EXPECT_FALSE(verified);

    ASSERT_TRUE(verify(created, email));
    UserManager again(pool.id);
    // The same variable still holds false from the first login, so true can only come from this
    // call, after the token was accepted.
    EXPECT_EQ(created, again.login(email, kPassword, displayName, verified));
    EXPECT_TRUE(verified);
}

TEST_F(AccountOperationsTest, LoginsThatAreRefused) {
    const std::string email = freshAddress();
    create(email);
    std::string upper = email;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The upper-case address shows that addresses are compared with their case: "a@b" and "A@B"
    // would be two different accounts. A wrong password and an unknown address raise the same
    // authentication flag, so the flag alone doesn't tell which of the two was wrong.
    const std::pair<std::string, std::string> cases[] = {
        {upper, kPassword}, {email, "wrong password"}, {freshAddress(), kPassword}};
    for (const auto& [address, password] : cases) {
        SCOPED_TRACE(address + " / " + password);
        UserManager manager(pool.id);
        EXPECT_FALSE(login(address, password, manager).isValid());
        EXPECT_TRUE(manager.authenticationFailed());
    }
}

TEST_F(AccountOperationsTest, ASecondMachineMakesItsCatalogAndKeepsTheKeyOnce) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    // The user id in the name keeps the file apart from those of other accounts in the same
    // folder.
    const std::string exchange = AgentMachine::folders->root() + "/second-machine-" + created.userID.toString();
    // Five lines in the order in which the child reads them; a change here needs the same change
    // there. The temporary stream is flushed and closed by the end of the statement, before the
    // child starts.
    std::ofstream(exchange) << service().port() << "\n"
                            << pool.id.toString() << "\n"
                            << email << "\n"
                            << kPassword << "\n"
                            << created.userID.toString() << "\n";
    EXPECT_EQ(0, runOtherMachine(kSecondMachineVariable, exchange, "SecondMachine.DISABLED_LogsInTwice"));
    // Needed beside the exit code, because a gtest run whose filter matches no test also ends with
    // 0. The marker proves that the child's test got to its last line.
    EXPECT_TRUE(std::filesystem::exists(exchange + ".done")) << "the second machine ran no test";
    std::filesystem::remove(exchange);
}

TEST_F(AccountOperationsTest, ALoginKeepsTheUserKeyAgainWhenItIsMissing) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryStatus::Ok,
              platform::RegistryKey::open(platform::Hive::User, userKeyPath(pool.id), key));
    // Removes this user's value only. The catalog stays, so the login meets a machine that knows
    // the account but has lost its key.
    ASSERT_EQ(platform::RegistryStatus::Ok, key.deleteValue(created.userID.toString()));

    UserManager manager(pool.id);
    std::vector<unsigned char> bytes;
    // Shows that the key is really gone and that this manager has no copy of it, so what it
    // returns after the login was stored by that login.
    ASSERT_FALSE(manager.getUserKey(created.userID, bytes));
    EXPECT_EQ(created, login(email, kPassword, manager));
    ASSERT_TRUE(manager.getUserKey(created.userID, bytes));
    EXPECT_EQ(unwrappedKey(created.userID, kPassword), std::string(bytes.begin(), bytes.end()));
}

TEST_F(AccountOperationsTest, AResetWithEveryAnswerRightReprotectsTheAccount) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    // Read before the reset, as afterwards the old password no longer opens the private parts.
    const std::string keyBefore = unwrappedKey(created.userID, kPassword);

    UserManager manager(pool.id);
    std::string displayName;
    const std::vector<RecoveryAnswer> answers = {{3, "blue"}, {-1, ""}, {7, "rex"}};
    EXPECT_EQ(created, manager.resetUserPassword(email, answers, kNewPassword, displayName)) << manager.lastError();
    EXPECT_EQ("Ann", displayName);

    UserManager withNew(pool.id);
    EXPECT_EQ(created, login(email, kNewPassword, withNew));
    UserManager withOld(pool.id);
    EXPECT_FALSE(login(email, kPassword, withOld).isValid());
    // The reset wraps the existing user key with the new password and doesn't make a new one. A
    // new key would no longer match the one the account's machines already keep.
    EXPECT_EQ(keyBefore, unwrappedKey(created.userID, kNewPassword));

    UserManager::PrivateUserProfile plain;
    UserManager reader(pool.id);
    // In a decrypted profile the field encrypted_answer holds the plain answer, which is why it
    // can be compared with "blue" and "rex" here. In the stored profile the same field holds
    // ciphertext.
    reader.decryptPrivateParts(kNewPassword, profileOf(created.userID).private_profile(), plain);
    ASSERT_EQ(3, plain.recovery_size());
    // Every entry is compared in its place, the unanswered one too: entry 1 must come back as -1
    // with an empty text, since the reset has to protect all entries again without losing the gap.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kAnswers[i].index, plain.recovery(i).index());
        EXPECT_EQ(kAnswers[i].answer, plain.recovery(i).encrypted_answer());
    }
}

TEST_F(AccountOperationsTest, ResetsThatAreRefused) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    const std::string allUnanswered = freshAddress();
    // For this account the answers given in the table match what is stored, yet not one of them
    // can be verified.
    const VRIdentifier unanswered = create(allUnanswered, {{-1, ""}, {-1, ""}});
    struct Case {
        const char* name;
        std::string email;
        std::vector<RecoveryAnswer> answers;
        std::string lastError;
        bool authenticationFailed;
    };
    // Wrong answers are reported by the invalid identity alone: no error text and no
    // authentication flag. Answers are held against the stored entries by place and number, so two
    // for three are too few, and {5, "x"} is wrong where the stored entry is unanswered, although
    // both real answers are right.
    const Case cases[] = {
        {"one answer wrong", email, {{3, "blue"}, {-1, ""}, {7, "cat"}}, "", false},
        {"one answer fewer", email, {{3, "blue"}, {-1, ""}}, "", false},
        {"an unanswered entry answered", email, {{3, "blue"}, {5, "x"}, {7, "rex"}}, "", false},
        {"nothing answered", allUnanswered, {{-1, ""}, {-1, ""}}, "no recovery answers to verify", false},
        {"unknown address", freshAddress(), {{3, "blue"}}, "failed to find user to profile mapping", true},
    };
    // Read once before all cases and compared once after them, so a single profile write by any
    // refused reset would show.
    const std::int32_t version = profileOf(created.userID).version_number();
    const std::int32_t unansweredVersion = profileOf(unanswered.userID).version_number();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserManager manager(pool.id);
        std::string displayName;
        EXPECT_FALSE(manager.resetUserPassword(c.email, c.answers, kNewPassword, displayName).isValid());
        EXPECT_EQ(c.lastError, manager.lastError());
        EXPECT_EQ(c.authenticationFailed, manager.authenticationFailed());
    }
    EXPECT_EQ(version, profileOf(created.userID).version_number());
    EXPECT_EQ(unansweredVersion, profileOf(unanswered.userID).version_number());
    UserManager manager(pool.id);
    EXPECT_EQ(created, login(email, kPassword, manager));
}

TEST_F(AccountOperationsTest, UpdatesThatAreRefused) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    // A piece of JSON without braces that the cases build on: "{" + ok + "}" becomes an object
    // with oldPassword as its only member, a request that has the right password but no
    // useraccount.
    const std::string ok = R"("oldPassword": ")" + kPassword + R"(")";
    struct Case {
        std::string request;
        std::string lastError;
        bool authenticationFailed;
    };
    // The four malformed requests give a text and leave the flag false, while a wrong password
    // does the reverse: an empty text and the flag set. Callers therefore have to look at both.
    const Case cases[] = {
        {R"({"useraccount": {}})", "missing oldPassword", false},
        {"{" + ok + "}", "missing user account", false},
        {"{" + ok + R"(, "useraccount": {"recoveryData": [{"answer": "a"}]}})", "missing recoveryData::index", false},
        {"{" + ok + R"(, "useraccount": {"recoveryData": [{"index": "x", "answer": "a"}]}})",
         "invalid recoveryData::index", false},
        {R"({"oldPassword": "wrong", "useraccount": {"displayName": "Bob"}})", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        UserManager manager(pool.id);
        EXPECT_FALSE(manager.updateUserAccount(created.userID, parsed(c.request)));
        EXPECT_EQ(c.lastError, manager.lastError());
        EXPECT_EQ(c.authenticationFailed, manager.authenticationFailed());
    }
    // A new account's profile has version 1, so this value means that none of the refused updates
    // stored anything.
    EXPECT_EQ(1, profileOf(created.userID).version_number());

    UserManager manager(pool.id);
    // An array can't be turned into a string, so the JSON library throws, and updateUserAccount
    // lets the exception through instead of returning false. Code that passes on requests has to
    // be ready for both outcomes.
    try {
        manager.updateUserAccount(created.userID, parsed("{" + ok + R"(, "useraccount": {"displayName": []}})"));
        ADD_FAILURE() << "no exception";
    } catch (const Json::Exception& e) {
        EXPECT_STREQ("Type is not convertible to string", e.what());
    }
}

TEST_F(AccountOperationsTest, UpdatesThatAreStored) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email, {{3, "blue"}});
    const UserID user = created.userID;
    const std::string keyBefore = unwrappedKey(user, kPassword);
    // Uses a new manager for each update. The old password must be the one valid at that moment,
    // which is why the calls after the password change pass kNewPassword.
    auto update = [&](const std::string& oldPassword, const std::string& changes) {
        UserManager manager(pool.id);
        const bool updated = manager.updateUserAccount(
            user, parsed(R"({"oldPassword": ")" + oldPassword + R"(", "useraccount": )" + changes + "}"));
        EXPECT_TRUE(updated) << changes << ": " << manager.lastError();
    };

    // The address it already has, with a new display name: no mapping is written.
    service().clearRequests();
    update(kPassword, R"({"name": ")" + email + R"(", "displayName": "Bea"})");
    // Only requests made since the list was cleared are seen, so the mapping that create() wrote
    // can't trip the check.
    for (const auto& request : service().requests())
        EXPECT_NE("4", request.header("X-Type")) << request.method << " " << request.path;
    EXPECT_EQ("Bea", profileOf(user).public_profile().displayname());

    // A JSON number can be converted to a string and is stored as "5", unlike the array in the
    // refused updates, which throws.
    update(kPassword, R"({"displayName": 5})");
    EXPECT_EQ("5", profileOf(user).public_profile().displayname());

    update(kPassword,
           R"({"recoveryData": [{"index": 3, "answer": "green"}, {"index": 4}, {"index": 9, "answer": "x"}]})");
    std::vector<std::int32_t> indexes;
    UserManager reader(pool.id);
    ASSERT_TRUE(reader.getRecoveryIndexes(email, indexes));
    // The list sent replaces the stored one as a whole. The middle entry has index 4 but no answer
    // and is therefore kept as unanswered: 3, 4, 9 comes back as 3, -1, 9.
    EXPECT_EQ((std::vector<std::int32_t>{3, -1, 9}), indexes);

    update(kPassword, R"({"password": ")" + kNewPassword + R"("})");
    UserManager withNew(pool.id);
    EXPECT_EQ(created, login(email, kNewPassword, withNew));
    // As with a reset, changing the password wraps the same user key anew.
    EXPECT_EQ(keyBefore, unwrappedKey(user, kNewPassword));

    const std::string moved = freshAddress();
    update(kNewPassword, R"({"name": ")" + moved + R"("})");
    UserManager atNew(pool.id);
    EXPECT_EQ(created, login(moved, kNewPassword, atNew));
    UserManager atOld(pool.id);
    EXPECT_FALSE(login(email, kNewPassword, atOld).isValid());
    // The old address differs from an unknown one: its mapping is still there, marked invalid, and
    // the message says so.
    EXPECT_EQ("user mapping exists but is marked invalid", atOld.lastError());
}

TEST_F(AccountOperationsTest, ReadsGiveNoSecrets) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    UserManager manager(pool.id);
    UserAccount read;
    ASSERT_TRUE(manager.getUserAccount(created.userID, read));
    EXPECT_EQ(email, read.email);
    // The read gives an empty password and, below, a fixed text in place of each answer, so a
    // caller can show the account and its number of questions without learning either.
    EXPECT_EQ("", read.password);
    EXPECT_EQ("Ann", read.displayName);
    EXPECT_FALSE(read.emailVerified);
    ASSERT_EQ(kAnswers.size(), read.recoveryAnswers().size());
    for (std::size_t i = 0; i < kAnswers.size(); ++i) {
        EXPECT_EQ(kAnswers[i].index, read.recoveryAnswers()[i].index);
        EXPECT_EQ("dummydata", read.recoveryAnswers()[i].answer);
    }

    // The list starts with an element of its own, so the comparison below fails if the call
    // appends to the list instead of replacing it.
    std::vector<std::int32_t> indexes{42};
    ASSERT_TRUE(manager.getRecoveryIndexes(email, indexes));
    EXPECT_EQ((std::vector<std::int32_t>{3, -1, 7}), indexes);
    std::string text;
    ASSERT_TRUE(manager.getDisplayName(created.userID, text));
    EXPECT_EQ("Ann", text);
    ASSERT_TRUE(manager.getEmailAddress(created.userID, text));
    EXPECT_EQ(email, text);

    const UserID unknown = newUserID();
    // The trace may already hold this message from an earlier step, so the test expects one more
    // than before and not a fixed number.
    const std::size_t unrecognized = trace().count("Unrecognized user.");
    EXPECT_FALSE(manager.getRecoveryIndexes(freshAddress(), indexes));
    EXPECT_EQ(unrecognized + 1, trace().count("Unrecognized user."));
    EXPECT_FALSE(manager.getDisplayName(unknown, text));
    EXPECT_FALSE(manager.getEmailAddress(unknown, text));
    EXPECT_FALSE(manager.getUserAccount(unknown, read));
}

TEST_F(AccountOperationsTest, EmailVerificationAndRegistration) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    const std::int32_t version = profileOf(created.userID).version_number();

    UserManager manager(pool.id);
    const std::size_t failed = trace().count("Email verification failed");
    // A refused token counts as a secret too, so TearDown makes sure that the failure message
    // didn't repeat it.
    tokens.push_back("not-the-token");
    EXPECT_FALSE(manager.verifyEmail(created.userID, "not-the-token"));
    EXPECT_EQ(failed + 1, trace().count("Email verification failed"));
    EXPECT_EQ(version, profileOf(created.userID).version_number());

    const std::size_t unrecognized = trace().count("Unrecognized user.");
    EXPECT_FALSE(manager.verifyEmail(newUserID(), "not-the-token"));
    EXPECT_EQ(unrecognized + 1, trace().count("Unrecognized user."));

    ASSERT_TRUE(verify(created, email));
    const MainUserProfile verified = profileOf(created.userID);
    // Exactly one more version: the right token causes a single profile write, while the wrong one
    // above caused none.
    EXPECT_EQ(version + 1, verified.version_number());
    // The token is read from the stored profile without any password. postStatistics depends on
    // finding it there.
    EXPECT_EQ(tokens.back(), verified.private_profile().emailverificationtoken());

    EXPECT_TRUE(manager.registerEmail(created.userID));
    const auto registered = registration->requestsTo("/registration");
    // The first request came from create() and the second from registerEmail, which sends the
    // address again even though it is already verified.
    ASSERT_EQ(2u, registered.size());
    EXPECT_EQ(email, parsed(registered[1].body)["email"].asString());
}

TEST_F(AccountOperationsTest, StatisticsArePostedOnlyForAVerifiedAddress) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email);
    Json::Value statistics;
    statistics["files"] = 12;
    // Taken after create(), whose own registration request is thereby left out of the comparison.
    const std::size_t before = registration->requests().size();

    UserManager manager(pool.id);
    EXPECT_FALSE(manager.postStatistics(created.userID, statistics));
    EXPECT_TRUE(trace().contains("no email verification token in user profile"));
    // The missing token is noticed before anything is sent, so neither an access token is asked
    // for nor statistics posted.
    EXPECT_EQ(before, registration->requests().size());

    const std::size_t unknown = trace().count("failed to find user profile - failed to find user profile data");
    EXPECT_FALSE(manager.postStatistics(newUserID(), statistics));
    EXPECT_EQ(unknown + 1, trace().count("failed to find user profile - failed to find user profile data"));

    ASSERT_TRUE(verify(created, email));
    EXPECT_TRUE(manager.postStatistics(created.userID, statistics));
    const auto grants = registration->requestsTo("/oauth/access_token");
    // One successful post needs one access token, asked for with the password grant. The failing
    // post below comes after this check and so can't change the count.
    ASSERT_EQ(1u, grants.size());
    EXPECT_NE(std::string::npos, grants[0].body.find("grant_type=password"));
    ASSERT_EQ(1u, registration->storedStats().size());
    EXPECT_EQ(12, registration->storedStats()[0]["files"].asInt());

    const std::size_t failures = trace().count("posting statistics failed");
    // The scripted answer makes the service itself fail; the account is still verified, so the
    // false result can come only from the posting.
    registration->scriptReply("/stats", 500);
    EXPECT_FALSE(manager.postStatistics(created.userID, statistics));
    EXPECT_EQ(failures + 1, trace().count("posting statistics failed"));
}

TEST_F(AccountOperationsTest, AnAddressWhoseLookupFailsIsNeverTaken) {
    const std::string addressA = freshAddress();
    const VRIdentifier a = create(addressA);
    const std::string addressB = freshAddress();
    const VRIdentifier b = create(addressB);
    const std::string prefix = "cannot check e-mail address - ";
    // A lookup that fails says nothing about whether the address is free. Each case therefore has
    // to end in a refusal, for a new account as well as for a change of address.
    struct Case {
        const char* name;
        ScriptedReply lookup;
        std::string reason; // empty: the codec's text, whatever it says
        bool changeEmail;   // B moves to A's address instead of a new account taking it
    };
    const Case cases[] = {
        {"new account, lookup answered 503", ScriptedReply::jsonError(503, "service unavailable"),
         "service unavailable", false},
        {"new account, lookup answered bytes that don't decode",
         ScriptedReply::withBody(200, "application/octet-stream", std::string(48, 'x')), "", false},
        {"B changes to A's address, lookup answered 503", ScriptedReply::jsonError(503, "service unavailable"),
         "service unavailable", true},
    };
    // Reads straight from the double and not through a chunk request, so it doesn't use up the
    // scripted reply. A missing chunk gives an empty string, so a chunk that appears or disappears
    // also shows as a difference.
    auto bytesOf = [&](const std::string& dhtID, ChunkType type) {
        const auto chunk = service().chunk(pool.id, dhtID, type);
        return chunk ? chunk->bytes : std::string();
    };
    const std::string mappingA = dhtIDForEmail(addressA).str();
    const std::string mappingB = dhtIDForEmail(addressB).str();
    const std::string profileB = makeDHTID(b.userID).str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three chunks that a mistaken takeover could touch: A's mapping, B's mapping, and B's
        // profile. They are compared by content because an overwritten chunk leaves the chunk
        // count as it was.
        const std::string before[] = {bytesOf(mappingA, ChunkTypeEmailMapping),
                                      bytesOf(mappingB, ChunkTypeEmailMapping),
                                      bytesOf(profileB, ChunkTypeMainUserProfile)};
        const std::size_t chunks = service().chunkCount();
        // Set after the snapshots and just before the call under test. The login to A at the end
        // of the round needs the same mapping and expects the real one again.
        service().scriptChunkGetReply(pool.id, mappingA, c.lookup);
        UserManager manager(pool.id);
        if (c.changeEmail) {
            EXPECT_FALSE(manager.updateUserAccount(
                b.userID, parsed(R"({"oldPassword": ")" + kPassword + R"(", "useraccount": {"name": ")" + addressA +
                                 R"("}})")));
        } else {
            EXPECT_FALSE(manager.createUser(kCommunityPassword, account(addressA)).isValid());
        }
        if (c.reason.empty()) {
            // rfind with position 0 gives 0 exactly when the text starts with the prefix. The next
            // line then asks for some reason after it, without fixing its wording.
            EXPECT_EQ(0u, manager.lastError().rfind(prefix, 0)) << manager.lastError();
            EXPECT_LT(prefix.size(), manager.lastError().size());
        } else {
            EXPECT_EQ(prefix + c.reason, manager.lastError());
        }
        // The password was right and the lookup failed, so the caller must not be told to ask for
        // the password again.
        EXPECT_FALSE(manager.authenticationFailed());
        EXPECT_EQ(chunks, service().chunkCount());
        EXPECT_EQ(before[0], bytesOf(mappingA, ChunkTypeEmailMapping));
        EXPECT_EQ(before[1], bytesOf(mappingB, ChunkTypeEmailMapping));
        EXPECT_EQ(before[2], bytesOf(profileB, ChunkTypeMainUserProfile));
        // Equal bytes show that nothing was written; the two logins show that both addresses still
        // lead to their own accounts.
        UserManager loginA(pool.id);
        EXPECT_EQ(a, login(addressA, kPassword, loginA)) << loginA.lastError();
        UserManager loginB(pool.id);
        EXPECT_EQ(b, login(addressB, kPassword, loginB)) << loginB.lastError();
    }
}

TEST_F(AccountOperationsTest, AnsweredRecoveryEntriesNeverHaveAnEmptyAnswer) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email, {{3, "blue"}});
    // A profile as older code stored an empty answer: E("", password).
    const std::string legacyEmail = freshAddress();
    const VRIdentifier legacy = create(legacyEmail, {{-1, ""}});
    {
        MainUserProfile profile = profileOf(legacy.userID);
        auto* hidden = profile.mutable_private_profile();
        auto* entry = hidden->mutable_recovery(0);
        entry->set_index(4);
        // The two fields mirror each other: the answer is encrypted with the password, and the
        // password with the answer, both using the profile's salt. A reset can thus get from the
        // answer to the password. The account was created with an unanswered entry, which is
        // overwritten here by hand.
        entry->set_encrypted_answer(
            createPasswordCipher(kPassword, hidden->salt())->encryptString("", Poco::Crypto::Cipher::ENC_NONE));
        entry->set_encrypted_password(
            createPasswordCipher("", hidden->salt())->encryptString(kPassword, Poco::Crypto::Cipher::ENC_NONE));
        UserManager writer(pool.id);
        ASSERT_TRUE(writer.updateUserProfile(legacy.userID, profile)) << writer.lastError();
    }
    struct Case {
        const char* name;
        std::function<bool(UserManager&)> act;
        std::string lastError;
        UserID unchanged; // the profile whose version stays
    };
    const Case cases[] = {
        {"new account with {4, \"\"}",
         [&](UserManager& manager) {
             return manager.createUser(kCommunityPassword, account(freshAddress(), {{4, ""}})).isValid();
         },
         "invalid recoveryData::answer", created.userID},
        {"update with an empty answer",
         [&](UserManager& manager) {
             return manager.updateUserAccount(
                 created.userID, parsed(R"({"oldPassword": ")" + kPassword +
                                        R"(", "useraccount": {"recoveryData": [{"index": 2, "answer": ""}]}})"));
         },
         "invalid recoveryData::answer", created.userID},
        {"reset of a stored empty answer with an empty answer",
         [&](UserManager& manager) {
             std::string displayName;
             return manager.resetUserPassword(legacyEmail, {{4, ""}}, kNewPassword, displayName).isValid();
         },
         "", legacy.userID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, together with the chunk count. For the refused creation the
        // count is the telling part, as there is no profile of a new user to look at.
        const std::int32_t version = profileOf(c.unchanged).version_number();
        const std::size_t chunks = service().chunkCount();
        UserManager manager(pool.id);
        EXPECT_FALSE(c.act(manager));
        EXPECT_EQ(c.lastError, manager.lastError());
        EXPECT_EQ(version, profileOf(c.unchanged).version_number());
        EXPECT_EQ(chunks, service().chunkCount());
    }

    // The stored empty answer is healed by the next update.
    UserManager manager(pool.id);
    // The request has a new password but no recoveryData, so what the entry holds afterwards comes
    // from the stored one and not from the caller.
    ASSERT_TRUE(manager.updateUserAccount(
        legacy.userID, parsed(R"({"oldPassword": ")" + kPassword + R"(", "useraccount": {"password": ")" +
                              kNewPassword + R"("}})")))
        << manager.lastError();
    const auto& healed = profileOf(legacy.userID).private_profile().recovery(0);
    EXPECT_EQ(-1, healed.index());
    EXPECT_EQ("", healed.encrypted_answer());
    EXPECT_EQ("", healed.encrypted_password());
}

// Replaces the random source for the object's life.
class RandomSourceOverride {
public:
    // No earlier source is saved: the destructor sets an empty one. Two nested overrides would
    // therefore not return to the outer one when the inner ends.
    explicit RandomSourceOverride(RandomSource source) { setRandomSourceForTesting(std::move(source)); }
    ~RandomSourceOverride() { setRandomSourceForTesting({}); }
};

TEST_F(AccountOperationsTest, ANewUserKeyFailsLoudlyWhenTheGeneratorFails) {
    constexpr std::size_t kUserKeyBytes = 32;
    // Tells the draws apart by their size alone, so the test depends on the user key being the
    // only draw of 32 bytes. If the salt had that length too, its draw would fail first and the
    // key's would not be reached.
    RandomSourceOverride failing([](unsigned char* out, std::size_t count) {
        if (count == kUserKeyBytes)
            return false; // the salt's draw works, the key's fails
        std::fill(out, out + count, 0x5a);
        return true;
    });
    UserManager manager(pool.id);
    UserManager::PrivateUserProfile plain;
    plain.set_password(kPassword);
    UserManager::PrivateUserProfile stored;
    try {
        manager.encryptPrivateParts(plain, stored, true);
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& e) {
        // In Poco, message() is the bare text, while what() gives the name of the exception class.
        EXPECT_EQ("unable to read the random generator", e.message());
    }
    // The output must not hold a key after the failure, or a caller that catches the exception
    // could store a profile with a key that was never properly drawn.
    EXPECT_FALSE(stored.has_cipherkey());
}

TEST_F(AccountOperationsTest, AProfileWithAShortSaltIsRefusedWithoutAnException) {
    const std::string email = freshAddress();
    const VRIdentifier created = create(email, {{3, "blue"}});
    MainUserProfile profile = profileOf(created.userID);
    // Four characters are too few for a salt. Storing such a profile succeeds, since
    // updateUserProfile doesn't refuse it; the check belongs to the calls that work with the
    // password.
    profile.mutable_private_profile()->set_salt("abcd");
    {
        UserManager writer(pool.id);
        ASSERT_TRUE(writer.updateUserProfile(created.userID, profile)) << writer.lastError();
    }
    // Taken after the altered profile was written, so that this write isn't counted against the
    // calls below.
    const std::int32_t version = profileOf(created.userID).version_number();
    const std::size_t chunks = service().chunkCount();
    // The three calls that have to open the private parts, each with correct input, so that the
    // salt is the only reason left for a refusal.
    const std::pair<const char*, std::function<bool(UserManager&)>> calls[] = {
        {"login", [&](UserManager& manager) { return login(email, kPassword, manager).isValid(); }},
        {"resetUserPassword",
         [&](UserManager& manager) {
             std::string displayName;
             return manager.resetUserPassword(email, {{3, "blue"}}, kNewPassword, displayName).isValid();
         }},
        {"updateUserAccount",
         [&](UserManager& manager) {
             return manager.updateUserAccount(
                 created.userID,
                 parsed(R"({"oldPassword": ")" + kPassword + R"(", "useraccount": {"displayName": "Bob"}})"));
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        UserManager manager(pool.id);
        // Starts as true: if the call throws, the variable keeps that value and the next check
        // fails as well, so an exception can't pass for a refusal.
        bool succeeded = true;
        EXPECT_NO_THROW(succeeded = call(manager));
        EXPECT_FALSE(succeeded);
        EXPECT_EQ("user profile has an invalid salt", manager.lastError());
        // The password given is the right one, so the broken profile must not be reported as a
        // failed authentication.
        EXPECT_FALSE(manager.authenticationFailed());
    }
    EXPECT_EQ(version, profileOf(created.userID).version_number());
    EXPECT_EQ(chunks, service().chunkCount());
}

} // namespace
} // namespace zarv::test
