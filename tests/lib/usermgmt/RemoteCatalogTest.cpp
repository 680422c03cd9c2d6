// Another machine's catalog: machine A (a child process with its own folders,
// hives and machine id) stores its catalog in the pool; machine B (this
// process, set up as the agent sets itself up) opens it through the storage
// service.

#include "EncodedCatalog.h"
#include "MachineTestSupport.h"
#include "StorageServiceDouble.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"
#include "agent/BackupInitializer.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/BackupTables.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/KeyValueStore.h"
#include "network/ChunkCommands.h"
#include "network/NetworkSubsystem.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "usermgmt/MetaChunkCodec.h"
#include "utils/MachineIdentity.h"
#include "utils/Folders.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"
#include "utils/SecretStore.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace zarv::test {
namespace {

using data::BackupDBConnectionMgr;
using data::BackupPlan;
using data::BackupPlanStore;
using namespace Poco::Data::Keywords;

// Names the file through which a child process plays machine A.
const char* const kMachineAVariable = "ZARV_TEST_MACHINE_A";

// Reads in binary mode so that the bytes stay as they are. A file that cannot be opened gives an
// empty string, so callers that compare contents check for that first.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool isPlainSqliteFile(const std::string& path) {
    // The header is 16 bytes including its final zero, hence the explicit length. rfind from
    // position 0 tests only the start of the text. A missing file also gives false, so existence
    // needs a check of its own.
    return fileText(path).rfind(std::string("SQLite format 3\0", 16), 0) == 0;
}

// Run only as machine A, in the child that MachineB starts: reads the port,
// pool and user from the file, stores its catalog of (pool, user) with one
// plan, and writes its machine id to the file + ".machine".
TEST(MachineA, DISABLED_StoresItsCatalogInThePool) {
    const char* file = std::getenv(kMachineAVariable);
    // The variable is set by the parent; started by hand without it, the test stops here instead
    // of opening a null path.
    ASSERT_NE(nullptr, file);
    std::ifstream input(file);
    std::string port, poolText, userText;
    std::getline(input, port);
    std::getline(input, poolText);
    std::getline(input, userText);

    // Must come before the settings below are written and the machine id is made, so that they
    // land in this child's own folders and not in the parent's.
    XdgEnvironment folders;
    ASSERT_TRUE(setMachinePortNumber(static_cast<std::uint16_t>(std::stoi(port))));
    ASSERT_TRUE(setMachineRegistryWord("UseHTTP", 1));
    setUpSqliteAsTheAgentDoes();
    const MachineID machine = getMachineID(true);
    Poco::AutoPtr<MemberMachineApplication> application(new MemberMachineApplication);
    startNotifications(*application);

    // Pool, user and machine together name the catalog; the text form of this identity is also the
    // DHT ID of its chunk.
    const VRIdentifier identity(VaultRingID(poolText), UserID(userText), machine);
    ASSERT_TRUE(BackupDBConnectionMgr::instance()->createDatabase(identity));
    {
        // The block ends the session before the database is copied, so the plan is written and the
        // connection given back by then.
        Poco::Data::Session session = data::getBackupSession(identity);
        BackupPlanStore plans(&session);
        BackupPlan plan;
        plan.name = "Documents of A";
        ASSERT_TRUE(plans.addBackupPlan(plan)) << plans.getLastError();
    }
    const std::string plainPath = folders.root() + "/catalog-copy.db";
    unsigned version = 0;
    ASSERT_TRUE(data::copyBackupDatabase(identity, plainPath, version));

    // The codec and the upload must use the same ID, because the reading machine decodes with the
    // ID it fetched the chunk by.
    MetaChunkCodec codec(identity.vaultringID, identity.toString());
    const EncodedCatalog encoded = encodeCatalog(codec, plainPath);
    std::istringstream chunk(encoded.bytes);
    ASSERT_TRUE(network::backup::commands::sendPutChunk(identity.vaultringID, DHTID(identity.toString()), encoded.size,
                                                        -1, identity.userID, encoded.signature,
                                                        ChunkTypeBackupDatabase, {}, chunk));
    // Reached only if every ASSERT above held, since a failed one leaves the test. The temporary
    // stream closes at the end of the statement, so the line is on disk before the child exits.
    std::ofstream(std::string(file) + ".machine") << machine.toString() << "\n";
}

::testing::Environment* const thisMachine =
    ::testing::AddGlobalTestEnvironment(new AgentMachine(kMachineAVariable));

// Starting at 0 gives 0 to 31 and at 100 gives 100 to 131, so the two keys used here differ in
// every byte.
std::vector<unsigned char> sequenceKey(unsigned char first) {
    std::vector<unsigned char> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(first + i);
    return key;
}

// Service, log and databases are shared by the whole program, so each test takes a new pool, user
// and machine id and looks for log lines that contain its own identity.
class RemoteCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.id = VaultRingID(createRandomUuidString());
        pool.name = "Home";
        pool.key = sequenceKey(0);
        service().addPool(pool);
        // Drops the requests of earlier tests so that counts start from zero. The trace log is not
        // cleared.
        service().clearRequests();
    }

    // The object exists only after AgentMachine::SetUp has run, so this must not be used while
    // statics are initialised.
    static StorageServiceDouble& service() { return *AgentMachine::service; }
    static TraceCapture& trace() { return *AgentMachine::trace; }

    // A random machine id makes the catalog belong to a machine other than this one, so opening it
    // has to go through the storage service.
    VRIdentifier otherMachinesIdentity() const {
        return VRIdentifier(pool.id, user, MachineID(createRandomUuidString()));
    }

    // A plain catalog whose KeyValue table holds one marker row.
    std::string plainCatalog(const std::string& marker) const {
        // The random name lets one test make several catalogs without one overwriting another.
        const std::string path = AgentMachine::folders->root() + "/" + createRandomUuidString() + ".db";
        Poco::Data::Session plain("SQLite", data::makeSqliteUri(path, "cache=private"));
        EXPECT_TRUE(data::createBackupTables(plain));
        // use binds by reference, so value has to live until now has run the insert.
        std::string value = marker;
        plain << "INSERT INTO KeyValue(Key, Value) VALUES('marker', ?)", use(value), now;
        return path;
    }

    // Stores the catalog as machine A would, encoded with the given codec.
    void storeCatalog(const VRIdentifier& identity, MetaChunkCodec& codec, const std::string& plainPath) {
        const EncodedCatalog encoded = encodeCatalog(codec, plainPath);
        // Put straight into the double without an upload. Owner and replication count are the ones
        // that machine A sends over the network.
        DoubleChunk chunk;
        chunk.bytes = encoded.bytes;
        chunk.owner = identity.userID.toString();
        chunk.signature = encoded.signature;
        chunk.replicationCount = -1;
        service().storeChunk(identity.vaultringID, identity.toString(), ChunkTypeBackupDatabase, chunk);
    }

    void storeCatalog(const VRIdentifier& identity, const std::string& plainPath) {
        // This codec fetches the pool key from the service when it encodes, which uses up a
        // scripted reply. Replies meant for the reading side must therefore be scripted after this
        // call.
        MetaChunkCodec codec(identity.vaultringID, identity.toString());
        storeCatalog(identity, codec, plainPath);
    }

    std::string markerOf(const VRIdentifier& identity) {
        // Opening the session is what fetches and decodes the chunk when no local copy is open. It
        // ends with this method, so the caller may close or delete the database afterwards.
        Poco::Data::Session session = data::getBackupSession(identity);
        std::string marker;
        EXPECT_TRUE(data::KeyValueStore(&session).getValue("marker", marker, ""));
        return marker;
    }

    DoublePool pool;
    UserID user{createRandomUuidString()};
};

TEST_F(RemoteCatalogTest, AnotherMachinesCatalogIsReadThroughTheStorageService) {
    const std::string exchange = AgentMachine::folders->root() + "/machine-a";
    // Port, pool and user, one per line in the order machine A reads them. The stream closes here,
    // so the file is complete before the child starts.
    std::ofstream(exchange) << service().port() << "\n" << pool.id.toString() << "\n" << user.toString() << "\n";
    ASSERT_EQ(0, runOtherMachine(kMachineAVariable, exchange, "MachineA.DISABLED_StoresItsCatalogInThePool"));
    std::ifstream machineFile(exchange + ".machine");
    std::string machineText;
    std::getline(machineFile, machineText);
    const VRIdentifier identity(pool.id, user, MachineID(machineText));
    ASSERT_TRUE(identity.isValid());
    // With this machine's own id the catalog would be a local one and the test would prove nothing
    // about fetching.
    ASSERT_NE(getMachineID(), identity.machineID);
    const auto stored = service().chunk(pool.id, identity.toString(), ChunkTypeBackupDatabase);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(user.toString(), stored->owner);
    EXPECT_EQ(-1, stored->replicationCount);
    // Forgets what the child sent, so that the requests examined below are only those of this
    // machine.
    service().clearRequests();

    std::vector<BackupPlan> plans;
    {
        Poco::Data::Session session = data::getBackupSession(identity);
        BackupPlanStore store(&session);
        ASSERT_TRUE(store.getBackupPlans(plans)) << store.getLastError();
    }
    ASSERT_EQ(1u, plans.size());
    EXPECT_EQ("Documents of A", plans[0].name);

    const std::string path = data::backupDatabasePath(identity);
    EXPECT_TRUE(Poco::File(path).exists());
    // The fetched catalog is not left on disk as plain SQLite, and the check after it shows that
    // no key for it was put into the secret store either.
    EXPECT_FALSE(isPlainSqliteFile(path));
    std::string key;
    EXPECT_FALSE(SecretStore("backup").getDatabaseKey(identity.toString(), key));

    const auto requests = service().requests();
    // One request for the chunk and one for the pool key to decode it.
    ASSERT_EQ(2u, requests.size());
    const RecordedRequest& get = requests[0];
    EXPECT_EQ("GET", get.method);
    EXPECT_EQ("/vrapi/storage/" + pool.id.toString() + "/" + identity.toString(), get.path);
    // The chunk type as text, the same value the double files the catalog under.
    EXPECT_EQ("2", get.header("X-Type"));
    // When fetching, this header carries the catalog's identity, not the hash and version that an
    // upload passes as signature.
    EXPECT_EQ(identity.toString(), get.header("X-Signature"));
    EXPECT_EQ(user.toString(), get.header("X-Owner"));
    EXPECT_EQ("0", get.header("X-SearchDepth"));
    EXPECT_EQ("/vrapi/vaultrings/" + pool.id.toString() + "/cipher", requests[1].path);
    // The connection manager is shared by the whole program, so each test removes the database it
    // opened.
    EXPECT_TRUE(BackupDBConnectionMgr::instance()->deleteDatabase(identity));
}

TEST_F(RemoteCatalogTest, AnAbsentChunkIsFetchedAgainAtTheNextRequest) {
    const VRIdentifier identity = otherMachinesIdentity();
    const std::string dht = identity.toString();
    // A failed fetch reaches the caller as a null pointer exception; the actual reason is only in
    // the trace log.
    EXPECT_THROW(data::getBackupSession(identity), Poco::NullPointerException);
    const auto failures = trace().linesStartingWith("failed to retrieve database for " + dht + " - ");
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].find("chunk not found"));

    // Nothing is reset in between: the next open simply asks the service again, so the earlier
    // failure was not remembered.
    storeCatalog(identity, plainCatalog("stored later"));
    EXPECT_EQ("stored later", markerOf(identity));
    EXPECT_TRUE(BackupDBConnectionMgr::instance()->deleteDatabase(identity));
}

TEST_F(RemoteCatalogTest, ARefusedKeyIsADecodingFailure) {
    const VRIdentifier identity = otherMachinesIdentity();
    storeCatalog(identity, plainCatalog("unreadable"));
    // Scripted replies are used in order, the chunk first and then the key. The chunk is the
    // genuine one, so the refused key is the only thing that can go wrong.
    service().scriptReply(ScriptedReply::withBody(200, "application/octet-stream",
                                                  service().chunk(pool.id, identity.toString(), 2)->bytes));
    service().scriptReply(ScriptedReply::jsonError(404, "unknown vaultring"));
    EXPECT_THROW(data::getBackupSession(identity), Poco::NullPointerException);
    EXPECT_TRUE(trace().hasLine("failed to decode database for " + identity.toString() +
                                " - Failed to retrieve cipher key - unknown vaultring"));
    // The failure came before anything was put in place, so no half-made database is left to be
    // opened next time.
    EXPECT_FALSE(Poco::File(data::backupDatabasePath(identity)).exists());
}

TEST_F(RemoteCatalogTest, AChunkUnderAnotherKeyLeavesTheEarlierCopy) {
    const VRIdentifier identity = otherMachinesIdentity();
    storeCatalog(identity, plainCatalog("first"));
    EXPECT_EQ("first", markerOf(identity));
    // Closes the open catalog but keeps its file, so the next session has to fetch again with an
    // earlier copy present.
    ASSERT_TRUE(BackupDBConnectionMgr::instance()->removeSessionPool(identity));
    const std::string path = data::backupDatabasePath(identity);
    const std::string before = fileText(path);
    // Without this, two failed reads would compare as equal in the check at the end.
    ASSERT_FALSE(before.empty());

    // The IV is derived from the identity as for the real pool, the first 16 of its 20 bytes, so
    // the chunk differs from a good one by its key alone.
    std::vector<unsigned char> iv;
    ASSERT_TRUE(DHTID(identity.toString()).toBytes(iv));
    const auto otherKey = sequenceKey(100);
    MetaChunkCodec otherPools(Poco::Crypto::CipherFactory::defaultFactory().createCipher(Poco::Crypto::CipherKey(
        "aes-256-cbc", Poco::Crypto::CipherKey::ByteVec(otherKey.begin(), otherKey.end()),
        Poco::Crypto::CipherKey::ByteVec(iv.begin(), iv.begin() + 16))));
    // Replaces the chunk stored under the same identity. The codec has its cipher already, so no
    // key is requested for this.
    storeCatalog(identity, otherPools, plainCatalog("second"));
    EXPECT_THROW(data::getBackupSession(identity), Poco::NullPointerException);
    EXPECT_EQ(1u, trace().countStartingWith("failed to decode database for " + identity.toString() + " - "));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(before == fileText(path)) << "the earlier copy was changed";
    EXPECT_TRUE(BackupDBConnectionMgr::instance()->deleteDatabase(identity));
}

// Names a missing folder as the system's temporary folder for the object's life.
class MissingSystemTemporaryFolder {
public:
    MissingSystemTemporaryFolder() {
        if (const char* previous = std::getenv("TMPDIR"))
            previous_ = previous;
        // The folder is never created, so staging anything in the system's temporary folder fails
        // instead of going unnoticed. setenv copies the text, so the temporary string may end
        // here.
        setenv("TMPDIR", (AgentMachine::folders->root() + "/no-such-tmp").c_str(), 1);
    }
    // The environment belongs to the whole process, so later tests need the old value back.
    ~MissingSystemTemporaryFolder() {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    // Empty means the variable was not set at all, which the destructor restores by removing it;
    // an empty string would be a different state.
    std::optional<std::string> previous_;
};

// Gives the names in the folder, so an empty list means that no staged file was left behind.
std::vector<std::string> privateTemporaryFiles() {
    std::vector<std::string> names;
    Poco::File(getPrivateTemporaryPath()).list(names);
    return names;
}

TEST_F(RemoteCatalogTest, TheFetchIsStagedInThePrivateFolderOnly) {
    // Declared first so that it covers both fetches below, the good one and the one that fails.
    MissingSystemTemporaryFolder noSystemFolder;
    const VRIdentifier identity = otherMachinesIdentity();
    storeCatalog(identity, plainCatalog("staged privately"));
    EXPECT_EQ("staged privately", markerOf(identity));
    // After a successful fetch the staged file is gone again.
    EXPECT_EQ(std::vector<std::string>{}, privateTemporaryFiles());

    ASSERT_TRUE(BackupDBConnectionMgr::instance()->removeSessionPool(identity));
    // These 19 bytes are no whole number of 16-byte blocks, so the fetch succeeds and decoding
    // fails. Closing the catalog above is what makes the next session fetch at all.
    service().scriptReply(ScriptedReply::withBody(200, "application/octet-stream", "not a catalog chunk"));
    EXPECT_THROW(data::getBackupSession(identity), Poco::NullPointerException);
    EXPECT_EQ(1u, trace().countStartingWith("failed to decode database for " + identity.toString() + " - "));
    // The failed path has to clean up its staged file as well.
    EXPECT_EQ(std::vector<std::string>{}, privateTemporaryFiles());
    EXPECT_TRUE(BackupDBConnectionMgr::instance()->deleteDatabase(identity));
}

} // namespace
} // namespace zarv::test
