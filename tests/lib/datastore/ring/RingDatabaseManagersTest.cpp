/*
 * Creates, opens, re-creates and deletes ring, node and registry databases as real files, and
 * checks the files, their stored keys and their contents after each step. Most tests make a ring
 * through createRing, which must come before a session of that ring is requested, and then read
 * its metadata node through metaNode. Sessions are kept in narrow scopes, because one that is
 * still held blocks the deletion of a ring. Alerts raised along the way reach recordAlert, which
 * collects them in the shared postedAlerts list that the fixture empties before each test.
 */
#include "RingTestSupport.h"
#include "TraceCapture.h"

#include "datastore/AlertHook.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/SchemaVersion.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/P2PDHTDBConnectionMgr.h"
#include "datastore/ring/RingDatabaseFiles.h"
#include "datastore/ring/StorageRegistryDBConnectionMgr.h"
#include "sqliteutils/SqliteConnector.h"
#include "utils/Folders.h"
#include "utils/SecretStore.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using zarv::MachineID;
using zarv::VaultRingID;
using zarv::data::Machine;
using zarv::data::StorageNode;
using zarv::data::StorageNodeList;
using zarv::data::StorageNodeStore;

using namespace Poco::Data::Keywords;

namespace {

bool exists(const std::string& path) { return Poco::File(path).exists(); }

// An unencrypted SQLite file begins with this text and a NUL byte, of which the first 15
// characters are compared. A missing or short file leaves zeros in the header and also gives
// false, so a false result suggests encryption only where the file is known to exist.
bool isPlainSqlite(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char header[16] = {};
    file.read(header, sizeof header);
    return std::string(header, 15) == "SQLite format 3";
}

// A ring's key is stored under its id, a node's under its storageNodeGUID and the registry's under
// "registry". A false result means that no key could be read for that name.
bool hasStorageKey(const std::string& name) {
    std::string key;
    return zarv::SecretStore(zarv::data::kStorageConnectionName).getDatabaseKey(name, key);
}

std::string keyValue(Poco::Data::Session& session, const std::string& key) {
    std::string value;
    zarv::data::KeyValueStore(&session).getValue(key, value, "<none>");
    return value;
}

// Compares errors by their text, without the exception's class name. Exceptions from outside Poco
// pass through and fail the test, and a call that doesn't throw yields a text that matches none of
// the expected messages.
template <class Call>
std::string thrownMessage(Call&& call) {
    try {
        call();
    } catch (const Poco::Exception& e) {
        return e.message();
    }
    return "<nothing thrown>";
}

struct PostedAlert {
    VaultRingID pool;
    std::string key;
    zarv::data::AlertType type;
    std::string message;
};
std::mutex alertsLock;
// The callback is a free function that can't reach the fixture, so the alerts are collected at
// namespace level and outlive a single test.
std::vector<PostedAlert> postedAlerts;

bool recordAlert(const VaultRingID& pool, const std::string&, const std::string&, const std::string& key,
                 zarv::data::AlertType type, const std::string& message) {
    std::lock_guard<std::mutex> lock(alertsLock);
    postedAlerts.push_back({pool, key, type, message});
    return true;
}

class RingDatabaseManagersTest : public ::testing::Test {
protected:
    // The list is emptied before the callback is set, so a test that counts alerts doesn't see
    // those of the test before it.
    RingDatabaseManagersTest() {
        std::lock_guard<std::mutex> lock(alertsLock);
        postedAlerts.clear();
        zarv::AlertHook::instance()->setVaultringCallback(recordAlert);
    }
    ~RingDatabaseManagersTest() override { zarv::AlertHook::instance()->setVaultringCallback(nullptr); }

    // A second call for the same pool replaces the ring: the old nodes go with it and a new
    // metadata node is made.
    bool createRing() { return zarv::data::P2PDHTDBConnectionMgr::instance()->createDatabase(pool, pool); }

    // The session is local and is released on return, so a later deletion isn't blocked by it. A
    // failed lookup is reported with EXPECT, as ASSERT can't be used in a function that returns a
    // value, and the caller then gets a default node.
    StorageNode metaNode() {
        Poco::Data::Session session = zarv::data::getP2PDHTSession(pool);
        StorageNode meta;
        EXPECT_TRUE(StorageNodeStore(&session).getLocalMetaStoreNode(meta));
        return meta;
    }

    // A new id per test keeps the files and keys of the tests apart. It has to be declared before
    // ringPath, which is computed from it, since members are initialized in the order of
    // declaration.
    const VaultRingID pool = zarv::test::newVaultRingID();
    const std::string ringPath = zarv::data::vaultringDatabasePath(pool);
};

TEST_F(RingDatabaseManagersTest, ANewRingDatabaseHoldsThisMachineAndTheMetadataNode) {
    ASSERT_TRUE(createRing());
    EXPECT_EQ(zarv::data::dataFolderDatabasePath(pool.toString()), ringPath);
    ASSERT_TRUE(exists(ringPath));
    EXPECT_FALSE(isPlainSqlite(ringPath));
    EXPECT_TRUE(hasStorageKey(pool.toString()));
    // SQLite may open a file without reading it, so a missing key can go unnoticed until the first
    // query. The lambda therefore covers both the opening and a read.
    auto readWithoutKey = [&] {
        Poco::Data::Session plain("SQLite", ringPath);
        int tables = 0;
        plain << "SELECT COUNT(*) FROM sqlite_master", into(tables), now;
    };
    EXPECT_ANY_THROW(readWithoutKey());

    Poco::Data::Session session = zarv::data::getP2PDHTSession(pool);
    for (const char* table :
         {"KeyValue", "Machine", "StorageNode", "StorageNodeHistory", "LocalHistory", "TaskScheduleItem"}) {
        // Any version above 0 will do here, as 0 stands for a table with no recorded version.
        EXPECT_LT(0, zarv::data::getSchemaVersion(table, session)) << table;
    }
    EXPECT_EQ(pool.toString(), keyValue(session, "VaultringID"));
    EXPECT_EQ(zarv::getMachineID().toString(), keyValue(session, "MachineID"));
    Machine local;
    ASSERT_TRUE(zarv::data::MachineStore(&session).getLocalMachine(local));
    EXPECT_EQ(Machine::Online, local.status);
    EXPECT_EQ(2, local.protocolVersion);

    const StorageNode meta = metaNode();
    ASSERT_TRUE(meta.isNodeValid);
    EXPECT_EQ("MetaStore", meta.name);
    EXPECT_EQ(StorageNode::MetaStoreNode, meta.type);
    EXPECT_EQ(50, meta.capacity);
    EXPECT_TRUE(meta.isPrivate);
    EXPECT_EQ("00000001-0001-0001-0001-000000000001", meta.user.toString());
    EXPECT_EQ("storage for metadata nodes", meta.descriptor);
    EXPECT_EQ(zarv::data::metaStoreDatabasePath(pool), meta.databaseFilePath);
    // The path is the ring's id with "_meta" appended, so it stays the same when the ring is made
    // again, although the node's GUID changes.
    EXPECT_EQ(zarv::data::dataFolderDatabasePath(pool.toString() + "_meta"), meta.databaseFilePath);
    ASSERT_TRUE(exists(meta.databaseFilePath));
    EXPECT_FALSE(isPlainSqlite(meta.databaseFilePath));
    EXPECT_TRUE(hasStorageKey(meta.storageNodeGUID));
}

TEST_F(RingDatabaseManagersTest, APlainLegacyRingDatabaseIsEncryptedAndLosesUnsourcedChunk) {
    {
        // The plain session lives in a block of its own, so it is released before the request
        // below has to convert the same file.
        Poco::Data::Session plain(zarv::data::kPooledSqliteConnector, ringPath);
        ASSERT_TRUE(zarv::data::createSchemaVersionTable(plain));
        plain << "CREATE TABLE UnsourcedChunk (id TEXT)", now;
        ASSERT_TRUE(zarv::data::setSchemaVersion(1, "UnsourcedChunk", plain));
    }
    // Establishes that the file starts out unencrypted; otherwise the check after the request
    // would prove nothing.
    ASSERT_TRUE(isPlainSqlite(ringPath));
    Poco::Data::Session session = zarv::data::getP2PDHTSession(pool);
    EXPECT_FALSE(isPlainSqlite(ringPath));
    EXPECT_TRUE(hasStorageKey(pool.toString()));
    // Flattens the schema into strings that can be compared: a table appears as
    // "tableUnsourcedChunk", and its version row, at version 1, as "UnsourcedChunk1". Both parts
    // are sorted, so equal schemas give equal vectors.
    auto schema = [&] {
        std::vector<std::string> rows;
        session << "SELECT type || name FROM sqlite_master ORDER BY name", into(rows), now;
        std::vector<std::string> versions;
        session << "SELECT tableName || version FROM SchemaVersion ORDER BY tableName", into(versions), now;
        rows.insert(rows.end(), versions.begin(), versions.end());
        return rows;
    };
    const std::vector<std::string> prepared = schema();
    // The table and its version row are checked separately, because dropping the one doesn't
    // remove the other.
    EXPECT_EQ(prepared.end(), std::find(prepared.begin(), prepared.end(), "tableUnsourcedChunk"));
    EXPECT_EQ(0, zarv::data::getSchemaVersion("UnsourcedChunk", session));
    // Creating the tables again on a prepared database must succeed and change neither the objects
    // nor the recorded versions.
    ASSERT_TRUE(zarv::data::createP2PDHTTables(session));
    EXPECT_EQ(prepared, schema());
}

TEST_F(RingDatabaseManagersTest, ARequestFindsTheRingDatabaseOnceItExists) {
    // The request is made twice to show that a failure leaves nothing behind that would change the
    // next answer. Once the ring exists, the same request succeeds, so the failure isn't
    // remembered.
    EXPECT_THROW(zarv::data::getP2PDHTSession(pool), Poco::NullPointerException);
    EXPECT_THROW(zarv::data::getP2PDHTSession(pool), Poco::NullPointerException);
    ASSERT_TRUE(createRing());
    EXPECT_TRUE(zarv::data::getP2PDHTSession(pool).isConnected());
}

TEST_F(RingDatabaseManagersTest, SavingTheMachineStopsAtTheFirstFailure) {
    // A bare database with the ring tables is used instead of createRing, so that no machine is
    // saved in it yet.
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createP2PDHTTables(session));
    // An empty ring id is refused before anything is written, so the key still reads as absent.
    EXPECT_FALSE(zarv::data::saveVaultringMachine(VaultRingID(), session));
    EXPECT_EQ("<none>", keyValue(session, "VaultringID"));

    // With a local machine already present, the save fails after both ids are written and before a
    // storage node is added. The earlier writes are not undone.
    ASSERT_TRUE(zarv::data::MachineStore(&session).addLocalMachine());
    EXPECT_FALSE(zarv::data::saveVaultringMachine(pool, session));
    EXPECT_EQ(pool.toString(), keyValue(session, "VaultringID"));
    EXPECT_EQ(zarv::getMachineID().toString(), keyValue(session, "MachineID"));
    // Starting at -1 makes sure that the 0 below comes from the query.
    int nodes = -1;
    session << "SELECT COUNT(*) FROM StorageNode", into(nodes), now;
    EXPECT_EQ(0, nodes);
}

TEST_F(RingDatabaseManagersTest, DeletingARingRemovesItsNodesThenItselfUnlessASessionIsHeld) {
    ASSERT_TRUE(createRing());
    const StorageNode meta = metaNode();
    const std::string metaPath = meta.databaseFilePath;
    // Writing to the node's database opens its pool and makes SQLite create the -wal and -shm
    // files, so the deletion has to deal with open databases on both sides.
    zarv::data::getDataStorageSession(pool, meta, false) << "CREATE TABLE w (x)", now;
    for (const std::string& path : {ringPath, metaPath}) {
        EXPECT_TRUE(exists(path + "-wal") && exists(path + "-shm")) << path; // open WAL-mode pools
    }
    auto* ring = zarv::data::P2PDHTDBConnectionMgr::instance();
    {
        // One held session of the ring is enough to refuse the deletion, and the node's files must
        // stay as well. The block returns the session before the second attempt.
        Poco::Data::Session held = zarv::data::getP2PDHTSession(pool);
        EXPECT_FALSE(ring->deleteVaultringDatabases(pool));
        EXPECT_TRUE(exists(ringPath));
        EXPECT_TRUE(exists(metaPath));
    }
    ASSERT_TRUE(ring->deleteVaultringDatabases(pool));
    for (const std::string& path : {ringPath, metaPath}) {
        // The main file and both of its WAL companions have to go: a -wal file left behind could
        // be picked up by a new database at the same path.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_FALSE(exists(path + suffix)) << path << suffix;
        }
    }
    EXPECT_FALSE(hasStorageKey(pool.toString()));
    EXPECT_FALSE(hasStorageKey(meta.storageNodeGUID));
    // After the deletion the ring answers like one that was never made.
    EXPECT_THROW(zarv::data::getP2PDHTSession(pool), Poco::NullPointerException);
}

// Files and keys of a ring and of its nodes, to compare before and after.
std::vector<bool> ringState(const VaultRingID& pool, const StorageNodeList& nodes) {
    // The ring contributes two entries, file and key, and so does each node. A ring with one node
    // therefore gives four, which is the length of the vectors it is compared with.
    std::vector<bool> state{exists(zarv::data::vaultringDatabasePath(pool)), hasStorageKey(pool.toString())};
    for (const StorageNode& node : nodes) {
        state.push_back(exists(node.databaseFilePath));
        state.push_back(hasStorageKey(node.storageNodeGUID));
    }
    return state;
}

TEST_F(RingDatabaseManagersTest, ARingIsRemovedWholeOrNotAtAll) {
    struct Case {
        const char* name;
        // Makes the removal fail; what it gives back ends the cause.
        std::function<std::function<void()>(const VaultRingID&, const StorageNode&)> block;
    };
    const Case cases[] = {
        {"a session of the metadata node held",
         [](const VaultRingID& ring, const StorageNode& meta) -> std::function<void()> {
             // The returned function shares ownership of the session, which keeps it in use until
             // unblock() closes it.
             auto held = std::make_shared<Poco::Data::Session>(zarv::data::getDataStorageSession(ring, meta, false));
             return [held] { held->close(); };
         }},
        {"the node list can't be read",
         [](const VaultRingID& ring, const StorageNode&) -> std::function<void()> {
             // Renaming the table makes reading the nodes fail but keeps their rows, so renaming
             // it back restores the list. The ring session is a temporary that ends with the
             // statement and doesn't block the deletion itself.
             zarv::data::getP2PDHTSession(ring) << "ALTER TABLE StorageNode RENAME TO Hidden", now;
             return [ring] { zarv::data::getP2PDHTSession(ring) << "ALTER TABLE Hidden RENAME TO StorageNode", now; };
         }},
    };
    auto* manager = zarv::data::P2PDHTDBConnectionMgr::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultRingID ring = zarv::test::newVaultRingID();
        ASSERT_TRUE(manager->createDatabase(ring, ring));
        StorageNode meta;
        {
            // This session must be gone before the deletion is tried, or it would be a second
            // cause of failure that unblock() doesn't end.
            Poco::Data::Session session = zarv::data::getP2PDHTSession(ring);
            ASSERT_TRUE(StorageNodeStore(&session).getLocalMetaStoreNode(meta));
        }
        const StorageNodeList nodes{meta};
        const std::vector<bool> all(4, true);
        ASSERT_EQ(all, ringState(ring, nodes));

        const std::function<void()> unblock = c.block(ring, meta);
        EXPECT_FALSE(manager->deleteVaultringDatabases(ring));
        // The failed attempt must leave both files and both keys. A file that lost its key could
        // no longer be opened.
        EXPECT_EQ(all, ringState(ring, nodes));
        unblock();
        // Succeeding once the cause is gone shows that the failed attempt left the manager able to
        // try again.
        EXPECT_TRUE(manager->deleteVaultringDatabases(ring));
        EXPECT_EQ(std::vector<bool>(4, false), ringState(ring, nodes));
    }
}

TEST_F(RingDatabaseManagersTest, ARingMadeAgainTakesTheOldNodesWithIt) {
    ASSERT_TRUE(createRing());
    const StorageNode firstMeta = metaNode();
    zarv::data::getDataStorageSession(pool, firstMeta, false) << "CREATE TABLE w (x)", now;
    StorageNode dataNode;
    dataNode.storageNodeGUID = zarv::createRandomUuidString();
    dataNode.machineVRGUID = zarv::getMachineID();
    dataNode.name = "Data";
    // The path is built from the node's own GUID and not from the ring's id, so the StorageNode
    // row is what connects this file to the ring.
    dataNode.databaseFilePath = zarv::data::dataFolderDatabasePath("data-node-" + dataNode.storageNodeGUID);
    dataNode.capacity = 10;
    {
        Poco::Data::Session session = zarv::data::getP2PDHTSession(pool);
        ASSERT_TRUE(StorageNodeStore(&session).addStorageNode(dataNode));
    }
    // True allows the missing file to be created, together with its key.
    zarv::data::getDataStorageSession(pool, dataNode, true);
    ASSERT_TRUE(exists(dataNode.databaseFilePath));

    // The new metadata node gets the same path as the old one, so the existence of that file can't
    // tell them apart. The checks use the keys and the GUIDs instead.
    ASSERT_TRUE(createRing());
    EXPECT_FALSE(hasStorageKey(firstMeta.storageNodeGUID));
    EXPECT_FALSE(exists(dataNode.databaseFilePath));
    EXPECT_FALSE(hasStorageKey(dataNode.storageNodeGUID));
    const StorageNode newMeta = metaNode();
    EXPECT_NE(firstMeta.storageNodeGUID, newMeta.storageNodeGUID);
    EXPECT_TRUE(hasStorageKey(newMeta.storageNodeGUID));
    // The old record no longer reaches a database: not the deleted file, nor the new one.
    EXPECT_ANY_THROW(zarv::data::getDataStorageSession(pool, firstMeta, false));
    std::lock_guard<std::mutex> lock(alertsLock);
    postedAlerts.clear();
}

// The requests fail one check later each time: first on the missing GUID, then on the missing
// path, and last on the missing file.
TEST_F(RingDatabaseManagersTest, NodeRequestsAreCheckedBeforeAnyFileIsTouched) {
    StorageNode node;
    node.databaseFilePath = zarv::data::dataFolderDatabasePath("unnamed-node");
    EXPECT_EQ("Invalid storageNodeGUID", thrownMessage([&] { zarv::data::getDataStorageSession(pool, node, true); }));
    EXPECT_FALSE(exists(node.databaseFilePath));

    node.storageNodeGUID = zarv::createRandomUuidString();
    node.databaseFilePath.clear();
    EXPECT_EQ("Invalid database path", thrownMessage([&] { zarv::data::getDataStorageSession(pool, node, true); }));

    node.databaseFilePath = zarv::data::dataFolderDatabasePath("missing-node");
    EXPECT_EQ("DataStorageDBConnectionMgr::createSessionPool, database file not found",
              thrownMessage([&] { zarv::data::getDataStorageSession(pool, node, false); }));
    // One alert after three failed requests: the two with invalid arguments raise none. The path
    // is part of the key, so alerts for different missing files have different keys.
    ASSERT_EQ(1u, postedAlerts.size());
    EXPECT_EQ(pool, postedAlerts[0].pool);
    EXPECT_EQ("missing sn " + node.databaseFilePath, postedAlerts[0].key);
    EXPECT_EQ(zarv::data::kStorageNodeAlert, postedAlerts[0].type);
    EXPECT_EQ("A Storage Node's database could not be found; expected at " + node.databaseFilePath,
              postedAlerts[0].message);
    // A request that may not create the database must not leave an empty file at the path, or the
    // next request would find one.
    EXPECT_FALSE(exists(node.databaseFilePath));
}

// Runs in a process of its own (see CMakeLists.txt): the registry is made once per process.
TEST_F(RingDatabaseManagersTest, DISABLED_TheStorageRegistryIsMadeOnceForConcurrentFirstCallers) {
    zarv::test::TraceCapture trace;
    std::vector<std::thread> callers;
    // The count is atomic because the eight threads increment it without a lock.
    std::atomic<int> connected{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (zarv::data::getStorageRegistrySession().isConnected())
                ++connected;
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(8, connected.load());
    const std::string path = zarv::data::dataFolderDatabasePath("registry");
    // Eight callers but a single creation message: the others got the registry that one of them
    // made.
    EXPECT_EQ(1u, trace.count("database '" + path + "' doesn't exist, creating encrypted."));
    EXPECT_FALSE(isPlainSqlite(path));
    EXPECT_TRUE(hasStorageKey("registry"));
    Poco::Data::Session session = zarv::data::getStorageRegistrySession();
    EXPECT_EQ(0, zarv::data::getSchemaVersion("SchemaVersion", session));
    EXPECT_TRUE(zarv::data::openStorageRegistryDatabase().isConnected());
}

// Runs in a process of its own (see CMakeLists.txt): the registry is made once per process.
TEST_F(RingDatabaseManagersTest, DISABLED_WithoutADataFolderTheStorageRegistryIsNeverTriedAgain) {
    // Saved so that the variable can be put back. A folder below /dev/null can't be created, as
    // that is not a directory.
    const std::string dataHome = zarv::test::CatalogTestProcess::folders->dataHome();
    ::setenv("XDG_DATA_HOME", "/dev/null/no-data-folder", 1);
    EXPECT_THROW(zarv::data::getStorageRegistrySession(), Poco::NullPointerException);
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    // The data folder can be found again at this point, so the second exception comes from the
    // remembered failure and not from the environment.
    ASSERT_FALSE(zarv::getDataPath().empty());
    EXPECT_THROW(zarv::data::getStorageRegistrySession(), Poco::NullPointerException);
}

TEST_F(RingDatabaseManagersTest, OwnSessionsOpenWithTheStoredKeyOnly) {
    ASSERT_TRUE(createRing());
    const StorageNode meta = metaNode();
    int rows = 0;
    zarv::data::openVaultringDatabase(pool) << "SELECT COUNT(*) FROM Machine", into(rows), now;
    EXPECT_EQ(1, rows);
    zarv::data::openDataStorageDatabase(meta) << "SELECT COUNT(*) FROM KeyValue", into(rows), now;
    // The variable held 1 from the query before, so the 0 shows that the node's database was
    // really read.
    EXPECT_EQ(0, rows);

    zarv::SecretStore storage(zarv::data::kStorageConnectionName);
    // Only the keys are deleted and the files stay. Opening must then fail instead of making a new
    // key, which couldn't decrypt the existing data.
    ASSERT_TRUE(storage.deleteDatabaseKey(pool.toString()));
    ASSERT_TRUE(storage.deleteDatabaseKey(meta.storageNodeGUID));
    EXPECT_EQ("unable to get db cipher", thrownMessage([&] { zarv::data::openVaultringDatabase(pool); }));
    EXPECT_EQ("unable to get db cipher", thrownMessage([&] { zarv::data::openDataStorageDatabase(meta); }));
    // These two calls also show the order of the checks: the keys are already gone, yet the
    // message is about the database or its path and not about the cipher.
    EXPECT_EQ("no such database", thrownMessage([&] { zarv::data::openVaultringDatabase(VaultRingID()); }));
    StorageNode pathless = meta;
    pathless.databaseFilePath.clear();
    EXPECT_EQ("Invalid database path", thrownMessage([&] { zarv::data::openDataStorageDatabase(pathless); }));
}

} // namespace
