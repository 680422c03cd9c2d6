/*
 * Tests the life of encrypted backup catalogs: creating, joining, opening, replacing, fetching and
 * removing them. An identity is a pool, a user and a machine. The identifier registry records the
 * local ones and announces changes, while the connection manager hands out sessions and looks
 * after the database files and their stored keys. For other machines, the manager asks a remote
 * source for a copy, which is played here by a class serving a plain file. The singletons are
 * shared by all tests in the process, so anything installed in them has to be taken out again.
 */
#include "CatalogTestProcess.h"
#include "PlainCatalogFiles.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/BackupTables.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/KeyValueStore.h"
#include "datastore/RemoteCatalogSource.h"
#include "datastore/SchemaVersion.h"
#include "datastore/VRIdentifierRegistry.h"
#include "datastore/VaultRingStore.h"
#include "platform/TickCount.h"
#include "utils/Folders.h"
#include "utils/SecretStore.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Poco::Data::Keywords;
using zarv::UserID;
using zarv::VaultRingID;
using zarv::VRIdentifier;
using zarv::data::BackupDBConnectionMgr;
using zarv::data::KeyValueStore;
using zarv::data::VRIdentifierRegistry;

namespace {

const std::string kEmail = "user@example.com";

// A missing key gives the default "<absent>", which tells it apart from a key stored with an empty
// value. The session is given back when the function returns, so it does not count as a use of the
// database afterwards.
std::string keyValue(const VRIdentifier& identity, const std::string& key) {
    Poco::Data::Session session = zarv::data::getBackupSession(identity);
    std::string value;
    EXPECT_TRUE(KeyValueStore(&session).getValue(key, value, "<absent>"));
    return value;
}

// The key itself is dropped; the return value of the lookup is the answer.
bool hasStoredKey(const VRIdentifier& identity) {
    std::string key;
    return zarv::SecretStore("backup").getDatabaseKey(identity.toString(), key);
}

bool isPlainSqliteFile(const std::string& path) { return zarv::data::hasPlainSqliteHeader(path); }

bool fileExists(const std::string& path) { return Poco::File(path).exists(); }

using zarv::test::writePlainCatalog;

// Adds the registry row alone. Neither a catalog file nor a key comes with it, which gives tests a
// registered identity whose database is still missing.
bool registerPair(const VaultRingID& pool, const UserID& user) {
    Poco::Data::Session registry = zarv::data::getBackupRegistrySession();
    return zarv::data::backup::VaultRingStore(&registry).addIdentifier(pool, user);
}

// The registry and the manager are shared by the whole process, but pool and user are new for each
// test, so identities left by other tests do not get in the way.
class BackupCatalogTest : public ::testing::Test {
protected:
    VRIdentifierRegistry& registry = *VRIdentifierRegistry::instance();
    BackupDBConnectionMgr& manager = *BackupDBConnectionMgr::instance();
    VaultRingID pool = zarv::test::newVaultRingID();
    UserID user = zarv::newUserID();
};

TEST_F(BackupCatalogTest, ACreatedUserDatabaseIsEncryptedAndHoldsTheIdentity) {
    zarv::test::IdentitySignals signals;
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    // The machine part is filled in by the registry with this machine's id.
    EXPECT_EQ(VRIdentifier(pool, user, zarv::getMachineID()), identity);
    EXPECT_EQ(std::vector<VRIdentifier>{identity}, signals.added);

    const std::string path = zarv::data::backupDatabasePath(identity);
    EXPECT_EQ(zarv::getDataPath() + identity.toString() + ".db", path);
    ASSERT_TRUE(fileExists(path));
    // An encrypted file does not show the plain SQLite header. Together with the stored key this
    // tells that the catalog was encrypted from the start.
    EXPECT_FALSE(isPlainSqliteFile(path));
    EXPECT_TRUE(hasStoredKey(identity));

    EXPECT_EQ(kEmail, keyValue(identity, "emailAddress"));
    EXPECT_EQ(identity.userID.toString(), keyValue(identity, "UserID"));
    EXPECT_EQ("true", keyValue(identity, "IsDirty"));
    Poco::Data::Session session = zarv::data::getBackupSession(identity);
    // The identity is read from the database itself, so it does not depend on the file name.
    EXPECT_EQ(identity, zarv::data::readDatabaseIdentifier(session));
    EXPECT_TRUE(registry.isLocalIdentifier(identity));
    EXPECT_EQ(identity, registry.findIdentifier(identity.toString()));
}

TEST_F(BackupCatalogTest, TheStockShellCannotReadACatalog) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    if (!fileExists("/usr/bin/sqlite3")) {
        GTEST_SKIP() << "no sqlite3 shell";
    }
    Poco::Pipe output;
    // Output and error output share one pipe, so the search below covers whatever the shell
    // prints.
    Poco::ProcessHandle shell = Poco::Process::launch(
        "/usr/bin/sqlite3", {zarv::data::backupDatabasePath(identity), "SELECT Value FROM KeyValue;"}, nullptr,
        &output, &output);
    std::string printed;
    Poco::PipeInputStream stream(output);
    // Reading to the end comes before the wait: a child with more output than the pipe holds would
    // otherwise block while its parent waits for it.
    Poco::StreamCopier::copyToString(stream, printed);
    EXPECT_NE(0, shell.wait());
    EXPECT_EQ(std::string::npos, printed.find(kEmail));
}

TEST_F(BackupCatalogTest, AFreshProcessOpensTheCatalog) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // puts its contents in place before the child starts.
    std::ofstream(zarv::test::CatalogTestProcess::folders->dataHome() + "/fresh-process-identity")
        << identity.vaultringID.toString() << "\n" << identity.userID.toString() << "\n";

    // Tells the child to use the folders of this process, where the catalog and the saved identity
    // are.
    Poco::Process::Env environment{{zarv::test::kInheritFoldersVariable, "1"}};
    // The test program starts itself with a filter for one disabled test, so the catalog is opened
    // without any session or key held in memory by the parent. The child's exit code carries that
    // test's result.
    Poco::ProcessHandle child = Poco::Process::launch(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=FreshProcess.DISABLED_OpensTheCatalogOfItsParent"}, "",
        nullptr, nullptr, nullptr, environment);
    EXPECT_EQ(0, child.wait());
}

// The prefix keeps this out of normal runs, because it depends on the parent's folders and on the
// file with the identity. The two ids are read in the order in which the parent wrote them.
TEST(FreshProcess, DISABLED_OpensTheCatalogOfItsParent) {
    std::ifstream saved(std::string(std::getenv("XDG_DATA_HOME")) + "/fresh-process-identity");
    std::string poolText, userText;
    std::getline(saved, poolText);
    std::getline(saved, userText);
    const VRIdentifier identity(VaultRingID(poolText), UserID(userText), zarv::getMachineID());
    // The machine id is not passed on through the file: both processes have to arrive at the same
    // one for this to hold.
    ASSERT_TRUE(VRIdentifierRegistry::instance()->isLocalIdentifier(identity));
    EXPECT_EQ(kEmail, keyValue(identity, "emailAddress"));
}

TEST_F(BackupCatalogTest, AnExistingUsersCatalogIsNeverRecreated) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        ASSERT_TRUE(KeyValueStore(&session).setValue("marker", "kept", false));
    }
    // Connected after the first creation, so that only signals from the second attempt are
    // collected.
    zarv::test::IdentitySignals signals;
    // The pair is already registered. The call has to return an invalid identity and leave the
    // catalog, including its address, as it was.
    EXPECT_FALSE(registry.createUserDatabase(pool, user, "other@example.com").isValid());
    EXPECT_TRUE(signals.added.empty());
    EXPECT_EQ("kept", keyValue(identity, "marker"));
    EXPECT_EQ(kEmail, keyValue(identity, "emailAddress"));
}

TEST_F(BackupCatalogTest, JoiningCreatesTheCatalogOnlyForANewPair) {
    zarv::test::IdentitySignals signals;
    bool created = false;
    const VRIdentifier identity = registry.joinUserDatabase(pool, user, kEmail, created);
    ASSERT_TRUE(identity.isValid());
    EXPECT_TRUE(created);
    EXPECT_EQ(std::vector<VRIdentifier>{identity}, signals.added);
    EXPECT_EQ(kEmail, keyValue(identity, "emailAddress"));
    {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        ASSERT_TRUE(KeyValueStore(&session).setValue("marker", "kept", false));
    }

    // Joining again gives the same identity and reports created as false. The address is updated,
    // while the marker shows that the catalog is still the old one.
    EXPECT_EQ(identity, registry.joinUserDatabase(pool, user, "new@example.com", created));
    EXPECT_FALSE(created);
    // The count stays at the one signal from the first join.
    EXPECT_EQ(1u, signals.added.size());
    EXPECT_EQ("new@example.com", keyValue(identity, "emailAddress"));
    EXPECT_EQ("kept", keyValue(identity, "marker"));
}

TEST_F(BackupCatalogTest, AJoinWhoseCatalogCannotBeMadeIsForgotten) {
    const VRIdentifier identity(pool, user, zarv::getMachineID());
    const std::string path = zarv::data::backupDatabasePath(identity);
    // A folder with something in it takes the place of the database file, so the catalog cannot be
    // created there.
    Poco::File(path + "/blocker").createDirectories();

    bool created = false;
    EXPECT_FALSE(registry.joinUserDatabase(pool, user, kEmail, created).isValid());
    std::list<VRIdentifier> ofUser;
    ASSERT_TRUE(registry.getIdentifiersForUser(user, ofUser));
    // The failed join must not leave its registry row behind, or the next attempt would find the
    // pair already known.
    EXPECT_TRUE(ofUser.empty());

    // With the obstacle gone, the same join must work and count as a new one.
    Poco::File(path).remove(true);
    EXPECT_EQ(identity, registry.joinUserDatabase(pool, user, kEmail, created));
    EXPECT_TRUE(created);
}

TEST_F(BackupCatalogTest, RemovingAPoolAnnouncesAndDeletesEachIdentityInRowOrder) {
    const UserID second = zarv::newUserID();
    const VRIdentifier first = registry.createUserDatabase(pool, user, kEmail);
    const VRIdentifier other = registry.createUserDatabase(pool, second, kEmail);
    // Same user but another pool; this identity has to come through the removal unharmed.
    const VRIdentifier elsewhere = registry.createUserDatabase(zarv::test::newVaultRingID(), user, kEmail);
    ASSERT_TRUE(first.isValid() && other.isValid() && elsewhere.isValid());
    for (const VRIdentifier& identity : {first, other}) {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        ASSERT_TRUE(KeyValueStore(&session).setValue("marker", "written", false));
        // The write leaves a log file next to the database. Making sure that it exists gives the
        // later check for its absence a meaning.
        ASSERT_TRUE(fileExists(zarv::data::backupDatabasePath(identity) + "-wal"));
    }

    std::list<VRIdentifier> rowOrder;
    {
        // The order is read from the registry instead of being assumed from the order of creation,
        // and it has to be read before the removal deletes the rows.
        Poco::Data::Session registrySession = zarv::data::getBackupRegistrySession();
        ASSERT_TRUE(zarv::data::backup::VaultRingStore(&registrySession).getIdentifiersForVaultring(pool, rowOrder));
    }
    ASSERT_EQ(2u, rowOrder.size());
    std::vector<VRIdentifier> announced;
    auto center = zarv::getBackupNotificationCenter();
    // Runs while removeVaultring is at work. At that moment the identity must still be registered
    // and its file still present, so listeners can use the catalog one last time.
    auto connection = center->vaultringRemoved.connect([&](const VRIdentifier& identity) {
        EXPECT_TRUE(registry.isLocalIdentifier(identity));
        EXPECT_TRUE(fileExists(zarv::data::backupDatabasePath(identity)));
        announced.push_back(identity);
    });
    EXPECT_TRUE(registry.removeVaultring(pool));
    // The slot refers to local variables, so it is disconnected as soon as the removal is over.
    connection.disconnect();

    EXPECT_EQ(std::vector<VRIdentifier>(rowOrder.begin(), rowOrder.end()), announced);
    for (const VRIdentifier& identity : {first, other}) {
        const std::string path = zarv::data::backupDatabasePath(identity);
        EXPECT_FALSE(fileExists(path));
        EXPECT_FALSE(fileExists(path + "-wal"));
        EXPECT_FALSE(fileExists(path + "-shm"));
        EXPECT_FALSE(hasStoredKey(identity));
        // With neither a registration nor a remote source, there is nothing from which a session
        // could be made.
        EXPECT_THROW(zarv::data::getBackupSession(identity), Poco::NullPointerException);
    }
    Poco::Data::Session registrySession = zarv::data::getBackupRegistrySession();
    std::list<VRIdentifier> left;
    ASSERT_TRUE(zarv::data::backup::VaultRingStore(&registrySession).getIdentifiersForVaultring(pool, left));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(kEmail, keyValue(elsewhere, "emailAddress"));
}

TEST_F(BackupCatalogTest, WithoutTheNotificationCentreNothingIsCreatedOrRemoved) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    zarv::test::CatalogTestProcess::application->stopNotifications();
    // Both results are kept and checked after notifications are back, so that a failed check
    // cannot leave the centre stopped for later tests.
    const bool removed = registry.removeVaultring(pool);
    const VRIdentifier unannounced = registry.createUserDatabase(pool, zarv::newUserID(), kEmail);
    zarv::test::CatalogTestProcess::application->startNotifications();

    EXPECT_FALSE(removed);
    // A refused removal must be complete: the row and the catalog are both still there.
    EXPECT_TRUE(registry.isLocalIdentifier(identity));
    EXPECT_EQ(kEmail, keyValue(identity, "emailAddress"));
    EXPECT_FALSE(unannounced.isValid());
}

TEST_F(BackupCatalogTest, APlainCatalogOfARegisteredIdentityIsEncryptedOnFirstUse) {
    const VRIdentifier identity(pool, user, zarv::getMachineID());
    ASSERT_TRUE(registerPair(pool, user));
    // Registered but without a file: asking for a session fails and does not create an empty
    // catalog.
    EXPECT_THROW(zarv::data::getBackupSession(identity), Poco::NullPointerException);

    const std::string path = zarv::data::backupDatabasePath(identity);
    writePlainCatalog(path, "plain");
    ASSERT_TRUE(isPlainSqliteFile(path));
    // This read is the first use. It has to find the plain contents, and by the time it returns
    // the file has been encrypted.
    EXPECT_EQ("plain", keyValue(identity, "marker"));
    EXPECT_FALSE(isPlainSqliteFile(path));
    EXPECT_TRUE(hasStoredKey(identity));
}

TEST_F(BackupCatalogTest, CreatingADatabaseReplacesTheOldOne) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    std::string oldKey;
    ASSERT_TRUE(zarv::SecretStore("backup").getDatabaseKey(identity.toString(), oldKey));

    // Called on the manager directly, past the registry's check for a known pair. This is the call
    // that does replace an existing catalog.
    ASSERT_TRUE(manager.createDatabase(identity));
    std::string newKey;
    ASSERT_TRUE(zarv::SecretStore("backup").getDatabaseKey(identity.toString(), newKey));
    EXPECT_NE(oldKey, newKey);
    // The address was written by the registry, not by the manager, so the new database does not
    // have it.
    EXPECT_EQ("<absent>", keyValue(identity, "emailAddress"));
    EXPECT_EQ("true", keyValue(identity, "IsDirty"));
}

TEST_F(BackupCatalogTest, ADatabaseInUseIsNotDeleted) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    {
        // While this session is out, deleting has to be refused and the session must go on
        // working. Leaving the block gives it back, and the deletion below succeeds.
        Poco::Data::Session held = zarv::data::getBackupSession(identity);
        EXPECT_FALSE(manager.deleteDatabase(identity));
        EXPECT_TRUE(fileExists(zarv::data::backupDatabasePath(identity)));
        std::string value;
        EXPECT_TRUE(KeyValueStore(&held).getValue("emailAddress", value, ""));
        EXPECT_EQ(kEmail, value);
    }
    EXPECT_TRUE(manager.deleteDatabase(identity));
    EXPECT_FALSE(fileExists(zarv::data::backupDatabasePath(identity)));
}

// Serves a plain catalog prepared by the test as another machine's stored copy.
class PreparedCatalogSource : public zarv::data::RemoteCatalogSource {
public:
    explicit PreparedCatalogSource(std::string plainPath) : plainPath_(std::move(plainPath)) {}

    bool retrieve(const VRIdentifier& identity, const zarv::DHTID& dhtID, std::ostream& sink,
                  std::string& error) override {
        // Noted before the checks, so failed requests are counted too.
        requested.push_back(dhtID.str());
        // The copy is expected to be asked for under the identity's own text; another id is turned
        // down like a missing chunk.
        if (dhtID.str() != identity.toString() || !Poco::File(plainPath_).exists()) {
            error = "no such chunk";
            return false;
        }
        std::ifstream plain(plainPath_, std::ios::binary);
        Poco::StreamCopier::copyStream(plain, sink);
        return true;
    }

    // The chunk is already a plain database here, so decoding just copies it.
    bool decode(const VRIdentifier&, const zarv::DHTID&, std::istream& chunk, std::ostream& database,
                std::string& error) override {
        if (failDecode) {
            error = "bad chunk";
            return false;
        }
        Poco::StreamCopier::copyStream(chunk, database);
        return true;
    }

    std::vector<std::string> requested;
    // Makes decode fail after retrieve has succeeded, so a test can break the fetch halfway.
    bool failDecode = false;

private:
    std::string plainPath_;
};

TEST_F(BackupCatalogTest, AnotherMachinesCatalogIsFetchedAndServedUnderAnUnstoredKey) {
    // A random machine id makes this an identity of some other machine.
    const VRIdentifier remote(pool, user, zarv::MachineID(zarv::createRandomUuidString()));
    const std::string path = zarv::data::backupDatabasePath(remote);
    // No source is set yet, so there is nowhere to get the catalog from.
    EXPECT_THROW(zarv::data::getBackupSession(remote), Poco::NullPointerException);

    const std::string prepared = zarv::test::CatalogTestProcess::folders->root() + "/remote-plain.db";
    writePlainCatalog(prepared, "remote");
    auto source = std::make_shared<PreparedCatalogSource>(prepared);
    source->failDecode = true;
    manager.setRemoteCatalogSource(source);
    EXPECT_THROW(zarv::data::getBackupSession(remote), Poco::NullPointerException);
    // A failed decode must not leave a partial file at the catalog's path.
    EXPECT_FALSE(fileExists(path));

    source->failDecode = false;
    std::string marker;
    {
        Poco::Data::Session session = zarv::data::getBackupSession(remote);
        EXPECT_TRUE(KeyValueStore(&session).getValue("marker", marker, ""));
    }
    manager.setRemoteCatalogSource(nullptr);
    EXPECT_EQ("remote", marker);
    // Two requests under the same id: one for the attempt whose decode failed and one for the
    // successful fetch.
    EXPECT_EQ((std::vector<std::string>{remote.toString(), remote.toString()}), source->requested);
    EXPECT_FALSE(isPlainSqliteFile(path));
    // The copy is encrypted on disk, but its key is not put into the secret store, and fetching it
    // does not register the identity.
    EXPECT_FALSE(hasStoredKey(remote));
    EXPECT_FALSE(registry.isLocalIdentifier(remote));
    EXPECT_TRUE(manager.deleteDatabase(remote));
}

// Milliseconds added to the tick count, so tests can age a catalog without waiting.
std::atomic<std::uint32_t> tickShift{0};

// The sum is unsigned 32-bit arithmetic and wraps around to zero past the largest value.
std::uint32_t shiftedTicks() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           tickShift.load();
}

// The session goes back on return, so the catalog is idle again between calls. The refresh test
// relies on this.
std::string markerOf(const VRIdentifier& identity) {
    std::string marker;
    Poco::Data::Session session = zarv::data::getBackupSession(identity);
    EXPECT_TRUE(KeyValueStore(&session).getValue("marker", marker, ""));
    return marker;
}

TEST_F(BackupCatalogTest, AFetchedCatalogIsFetchedAgainOnlyWhenOldAndIdle) {
    zarv::platform::setTickCountSource(shiftedTicks);
    const VRIdentifier remote(pool, user, zarv::MachineID(zarv::createRandomUuidString()));
    const std::string prepared = zarv::test::CatalogTestProcess::folders->root() + "/refresh-plain.db";
    writePlainCatalog(prepared, "first");
    auto source = std::make_shared<PreparedCatalogSource>(prepared);
    manager.setRemoteCatalogSource(source);

    EXPECT_EQ("first", markerOf(remote));
    // The prepared file is replaced by one with another marker, so the marker read shows which
    // fetch a catalog came from.
    Poco::File(prepared).remove();
    writePlainCatalog(prepared, "second");
    // The fetched copy is still recent, so the new source contents are not seen yet.
    EXPECT_EQ("first", markerOf(remote));
    {
        Poco::Data::Session inUse = zarv::data::getBackupSession(remote);
        // Moves the clock forward by five minutes and one millisecond. The catalog is now old, but
        // the session held in this block keeps it from being replaced.
        tickShift += 300001;
        EXPECT_EQ("first", markerOf(remote));
    }
    EXPECT_EQ(1u, source->requested.size());
    // Old and idle at last, so this call fetches again.
    EXPECT_EQ("second", markerOf(remote));
    EXPECT_EQ(2u, source->requested.size());

    tickShift += 300001;
    source->failDecode = true;
    // Old once more, but the refresh fails. The caller gets an exception rather than the old
    // contents, while the file on disk is kept.
    EXPECT_THROW(zarv::data::getBackupSession(remote), Poco::NullPointerException);
    EXPECT_TRUE(fileExists(zarv::data::backupDatabasePath(remote)));
    source->failDecode = false;
    EXPECT_EQ("second", markerOf(remote));
    // Four requests in all: the first fetch, the refresh, the failed attempt and its repetition.
    EXPECT_EQ(4u, source->requested.size());

    manager.setRemoteCatalogSource(nullptr);
    // Tick source and catalog source are both shared by the process, so they are reset for the
    // tests that follow.
    zarv::platform::setTickCountSource(nullptr);
    EXPECT_TRUE(manager.deleteDatabase(remote));
}

TEST_F(BackupCatalogTest, ThisMachinesCatalogIsNeverReplacedByAFetchedCopy) {
    const VRIdentifier identity = registry.createUserDatabase(pool, user, kEmail);
    ASSERT_TRUE(identity.isValid());
    {
        Poco::Data::Session registrySession = zarv::data::getBackupRegistrySession();
        // Deletes the registry row only, leaving the catalog and its key. The identity is then no
        // longer registered but still names this machine.
        ASSERT_TRUE(zarv::data::backup::VaultRingStore(&registrySession).deleteIdentifier(identity));
    }
    // Without this, the next session could come from the existing pool and the choice between
    // opening and fetching would not be made again.
    ASSERT_TRUE(manager.removeSessionPool(identity));
    const std::string prepared = zarv::test::CatalogTestProcess::folders->root() + "/stale-plain.db";
    writePlainCatalog(prepared, "stale");
    auto source = std::make_shared<PreparedCatalogSource>(prepared);
    manager.setRemoteCatalogSource(source);
    const std::string email = keyValue(identity, "emailAddress");
    manager.setRemoteCatalogSource(nullptr);
    EXPECT_EQ(kEmail, email);
    // The source had a copy to offer and was not even asked.
    EXPECT_TRUE(source->requested.empty());
}

TEST_F(BackupCatalogTest, TheBackupRegistryIsAnEncryptedVersionTwoDatabase) {
    ASSERT_TRUE(registerPair(pool, user));
    const std::string path = zarv::getDataPath() + "backup_registry.db";
    ASSERT_TRUE(fileExists(path));
    EXPECT_FALSE(isPlainSqliteFile(path));
    // Opens the registry as a separate database session, so the row is read from what was stored.
    Poco::Data::Session own = zarv::data::openBackupRegistryDatabase();
    EXPECT_EQ(2, zarv::data::getSchemaVersion("Vaultrings", own));
    int rows = 0;
    std::string poolText = pool.toString();
    own << "SELECT COUNT(*) FROM Vaultrings WHERE vaultringID = ? AND enabled = 1", use(poolText), into(rows), now;
    EXPECT_EQ(1, rows);
}

TEST_F(BackupCatalogTest, MakingAnIdentityNeedsThreeIds) {
    EXPECT_FALSE(VRIdentifierRegistry::makeIdentifier(pool, UserID(), zarv::getMachineID()).isValid());
    EXPECT_TRUE(VRIdentifierRegistry::makeIdentifier(pool, user, zarv::getMachineID()).isValid());
    const VRIdentifier foreign(pool, user, zarv::MachineID(zarv::createRandomUuidString()));
    ASSERT_TRUE(registerPair(pool, user));
    // The pair is registered, but for this machine; the same pool and user with another machine id
    // are not local.
    EXPECT_FALSE(registry.isLocalIdentifier(foreign));
    // An identity with a missing part has no file name, so its path is empty.
    EXPECT_TRUE(zarv::data::backupDatabasePath(VRIdentifier(pool, UserID(), zarv::getMachineID())).empty());
}

} // namespace
