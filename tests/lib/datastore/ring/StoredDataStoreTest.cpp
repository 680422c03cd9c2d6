/*
 * Tests how StoredDataStore writes, reads and deletes chunk bytes, and how node databases of two
 * older layouts are brought to version 3. Storing takes a stream and a reported size, and leaves
 * either both the chunk and its owner or neither. The older layouts keep each chunk in a table of
 * its own, and the upgrade moves those bytes into StoredData and drops the tables. Staging files
 * go to a folder set up through TMPDIR, so a test can check that none are left behind.
 */
#include "RingTestSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/SchemaVersion.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/StoredDataOwnerStore.h"
#include "datastore/ring/StoredDataStore.h"

#include <Poco/Data/LOB.h>
#include <Poco/File.h>

#include <cstdlib>
#include <optional>
#include <sstream>

using zarv::ChunkType;
using zarv::DHTID;
using zarv::MachineID;
using zarv::UserID;
using zarv::test::chunkID;
using zarv::data::StoredDataOwner;
using zarv::data::StoredDataOwnerStore;
using zarv::data::StoredDataStore;

using namespace Poco::Data::Keywords;

namespace {

// Bytes that can be recomputed from size and seed. With seed 1 they begin with 7 and 138. The i /
// 4099 term shifts the pattern as it goes on, so it is not one block of 256 bytes repeated, and
// the seed makes chunks differ from each other.
std::string patternBytes(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
    }
    return bytes;
}

// Table names cannot be bound as parameters, so they have to be put into the statement as quoted
// identifiers. A quote inside the name is doubled: a"b becomes "a""b".
std::string sqlName(const std::string& name) {
    std::string text = "\"";
    for (char c : name) {
        text += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return text + "\"";
}

// A chunk of an older layout: a StoredData row and, unless left out, its own table.
struct LegacyChunk {
    std::string id;
    // Kept as a plain number because in layout 2 it is also part of the table's name.
    int type;
    std::string bytes;
    bool hasTable = true;
    bool nullBlob = false; // the table's row holds NULL instead of the bytes
};

// Writes a node database of layout 1 or 2 by hand.
void writeLegacyNodeDatabase(Poco::Data::Session& plain, int version, const std::vector<LegacyChunk>& chunks) {
    using namespace Poco::Data::Keywords;
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(plain));
    // Layout 1 allows one chunk per id, layout 2 one per id and type, and the table names below
    // follow the same split.
    plain << std::string("CREATE TABLE StoredData (DHT_ID TEXT NOT NULL, type INT NOT NULL, ") +
                 (version == 1 ? "UNIQUE(DHT_ID))" : "UNIQUE(DHT_ID, type))"),
        now;
    for (const LegacyChunk& chunk : chunks) {
        plain << "INSERT INTO StoredData (DHT_ID, type) VALUES (?, ?)", bind(chunk.id), bind(chunk.type), now;
        if (!chunk.hasTable) {
            continue;
        }
        // Chunk X of type 2 lies in StoredDataStore_X in layout 1 and in StoredDataStore_X_2 in
        // layout 2.
        std::string table = "StoredDataStore_" + chunk.id;
        if (version == 2) {
            table += "_" + std::to_string(chunk.type);
        }
        plain << "CREATE TABLE " + sqlName(table) + " (data BLOB)", now;
        if (chunk.nullBlob) {
            plain << "INSERT INTO " + sqlName(table) + " (data) VALUES (NULL)", now;
            continue;
        }
        if (chunk.bytes.empty()) {
            // zeroblob(0) is a blob of length zero, which SQLite keeps apart from NULL, so the
            // empty and the NULL chunk remain two separate cases.
            plain << "INSERT INTO " + sqlName(table) + " (data) VALUES (zeroblob(0))", now;
            continue;
        }
        const Poco::Data::BLOB blob(reinterpret_cast<const unsigned char*>(chunk.bytes.data()), chunk.bytes.size());
        plain << "INSERT INTO " + sqlName(table) + " (data) VALUES (?)", bind(blob), now;
    }
    // This number is what the upgrade goes by, since it decides which of the two table name forms
    // is looked for.
    ASSERT_TRUE(zarv::data::setSchemaVersion(version, "StoredData", plain));
}

class StoredDataStoreTest : public zarv::test::NodeDataFixture {
protected:
    // Staging files go to a folder of the test's own.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is part of the folder, so files left by one test cannot make another
        // test's check fail.
        stagingFolder = zarv::test::CatalogTestProcess::folders->root() + "/staging-" + test->name();
        Poco::File(stagingFolder).createDirectories();
        if (const char* previous = std::getenv("TMPDIR")) {
            // Copied into a string because the pointer from getenv may no longer be valid once
            // setenv changes the variable.
            previousTmpdir = previous;
        }
        // Set before the base fixture starts, so that code running in its SetUp already sees the
        // new folder.
        setenv("TMPDIR", stagingFolder.c_str(), 1);
        NodeDataFixture::SetUp();
    }
    void TearDown() override {
        // An optional tells a variable that was not set from one that was set but empty, and each
        // is put back as it was.
        if (previousTmpdir) {
            setenv("TMPDIR", previousTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    bool stagingIsEmpty() {
        std::vector<std::string> names;
        Poco::File(stagingFolder).list(names);
        return names.empty();
    }

    // The size is separate from the bytes so that a test can report a length the stream does not
    // have.
    bool store(const DHTID& id, ChunkType type, const std::string& bytes, std::int32_t size,
               const std::string& origin = "origin") {
        std::istringstream in(bytes);
        StoredDataStore chunks(&session);
        return chunks.storeChunk(id, type, machine, user, origin, size, in);
    }

    std::string read(const DHTID& id, ChunkType type) {
        std::ostringstream out;
        EXPECT_TRUE(StoredDataStore(&session).readChunk(id, type, out));
        return out.str();
    }

    // Bypasses the store and takes the id as text, which also reaches rows whose id is not a
    // well-formed DHTID and chunks that readChunk refuses because they are empty.
    static std::string storedBytes(Poco::Data::Session& s, const std::string& id, int type) {
        Poco::Data::BLOB blob;
        s << "SELECT data FROM StoredData WHERE DHT_ID = ? AND type = ?", bind(id), bind(type), into(blob), now;
        return std::string(reinterpret_cast<const char*>(blob.rawContent()), blob.size());
    }

    int chunkTables(Poco::Data::Session& s) {
        int tables = -1;
        // The pattern covers the table names of both older layouts but not StoredData itself,
        // which lacks the "Store" ending.
        s << "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'StoredDataStore%'", into(tables), now;
        return tables;
    }

    std::string stagingFolder;
    std::optional<std::string> previousTmpdir;
    const MachineID machine = newMachineID();
    const UserID user{"00000002-0002-0002-0002-000000000002"};
    const DHTID id = chunkID(1);
};

TEST_F(StoredDataStoreTest, AStreamOfAnotherLengthStoresNothing) {
    const std::string bytes = patternBytes(100);
    // The stream holds 100 bytes, so one report is too long and the other too short. Both are
    // refused without an error text, because no database call has failed, and neither table gets a
    // row.
    for (std::int32_t reported : {101, 99}) {
        StoredDataStore chunks(&session);
        std::istringstream in(bytes);
        EXPECT_FALSE(chunks.storeChunk(id, zarv::ChunkTypeData, machine, user, "o", reported, in)) << reported;
        EXPECT_EQ("", chunks.getLastError());
    }
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StoredData"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StoredDataOwner"));
    EXPECT_TRUE(stagingIsEmpty());
}

TEST_F(StoredDataStoreTest, ChunksRoundTripExactlyAroundThePieceSize) {
    unsigned n = 0;
    // Covers a single byte, then one below, exactly at and one above the piece size of 1048576,
    // and finally 16 full pieces. Mistakes in splitting or joining would show at these edges.
    for (std::size_t size : {std::size_t(1), std::size_t(1048575), std::size_t(1048576), std::size_t(1048577),
                             std::size_t(16) << 20}) {
        const DHTID chunk = chunkID(++n);
        const std::string bytes = patternBytes(size, n);
        ASSERT_TRUE(store(chunk, zarv::ChunkTypeData, bytes, static_cast<std::int32_t>(size))) << size;
        std::int32_t storedSize = -1;
        EXPECT_TRUE(StoredDataStore(&session).getChunkSize(chunk, zarv::ChunkTypeData, storedSize));
        EXPECT_EQ(static_cast<std::int32_t>(size), storedSize);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // content.
        EXPECT_TRUE(read(chunk, zarv::ChunkTypeData) == bytes) << size;
    }
    StoredDataOwner owner;
    // storeChunk writes the owner together with the bytes, so the owner can be read back without a
    // separate add.
    ASSERT_TRUE(StoredDataOwnerStore(&session).getOwner(chunkID(1), zarv::ChunkTypeData, user, "origin", owner));
    EXPECT_EQ(machine, owner.machineVRGUID);
    EXPECT_TRUE(stagingIsEmpty());
}

// An empty chunk exists and has size 0, yet reading it reports failure. Callers that need to know
// whether a chunk is present should therefore ask hasChunk and not try to read it.
TEST_F(StoredDataStoreTest, AnEmptyChunkIsStoredButCannotBeRead) {
    ASSERT_TRUE(store(id, zarv::ChunkTypeData, "", 0));
    StoredDataStore chunks(&session);
    bool found = false;
    ASSERT_TRUE(chunks.hasChunk(id, zarv::ChunkTypeData, found));
    EXPECT_TRUE(found);
    std::int32_t size = -1;
    EXPECT_TRUE(chunks.getChunkSize(id, zarv::ChunkTypeData, size));
    EXPECT_EQ(0, size);
    std::ostringstream out;
    EXPECT_FALSE(chunks.readChunk(id, zarv::ChunkTypeData, out));
}

TEST_F(StoredDataStoreTest, OneChunkPerIdAndType) {
    ASSERT_TRUE(store(id, zarv::ChunkTypeData, "first bytes", 11));
    // Same id and type, so this replaces the first chunk. The new bytes are shorter, and a
    // leftover tail of the old ones would show in the read below.
    ASSERT_TRUE(store(id, zarv::ChunkTypeData, "second", 6));
    ASSERT_TRUE(store(id, zarv::ChunkTypeBackupDatabase, "other type", 10));
    EXPECT_EQ(2, count("SELECT COUNT(*) FROM StoredData"));
    EXPECT_EQ("second", read(id, zarv::ChunkTypeData));
    EXPECT_EQ("other type", read(id, zarv::ChunkTypeBackupDatabase));

    std::vector<DHTID> ids;
    ASSERT_TRUE(StoredDataStore(&session).getChunkIDs(zarv::ChunkTypeBackupDatabase, ids));
    EXPECT_EQ(std::vector<DHTID>{id}, ids);
}

// The calls treat a missing chunk differently: the size query fails with an error text and sets 0,
// reading fails without any text, and looking it up or deleting it succeeds.
TEST_F(StoredDataStoreTest, AnUnknownChunkHasNoSizeNoBytesAndIsNotFound) {
    StoredDataStore chunks(&session);
    std::int32_t size = -1;
    EXPECT_FALSE(chunks.getChunkSize(id, zarv::ChunkTypeData, size));
    EXPECT_EQ(0, size);
    EXPECT_EQ("no such row", chunks.getLastError());

    // A store of its own, so that the error text left by the size query cannot be taken for one
    // from the read.
    StoredDataStore reader(&session);
    // This stream would write from its start, so even a single byte of output would change the
    // text.
    std::ostringstream out("untouched");
    EXPECT_FALSE(reader.readChunk(id, zarv::ChunkTypeData, out));
    EXPECT_EQ("untouched", out.str());
    EXPECT_EQ("", reader.getLastError());

    bool found = true;
    EXPECT_TRUE(chunks.hasChunk(id, zarv::ChunkTypeData, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(chunks.deleteChunk(id, zarv::ChunkTypeData));
}

TEST_F(StoredDataStoreTest, AFailingOwnerWriteLeavesNoChunk) {
    // An empty origin binds as NULL, which the owner table refuses.
    StoredDataStore chunks(&session);
    std::istringstream in("bytes");
    EXPECT_FALSE(chunks.storeChunk(id, zarv::ChunkTypeData, machine, user, "", 5, in));
    EXPECT_NE(std::string::npos, chunks.getLastError().find("NOT NULL")) << chunks.getLastError();
    // The owner is refused by the database, and the chunk row must not outlive that failure, or
    // there would be bytes that nobody owns.
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StoredData"));
    EXPECT_TRUE(stagingIsEmpty());
}

// deleteChunk touches only the bytes. Removing a chunk along with its owners is the job of
// removeChunk in StoredDataOwnerStore.
TEST_F(StoredDataStoreTest, DeletingAChunkLeavesItsOwners) {
    ASSERT_TRUE(store(id, zarv::ChunkTypeData, "bytes", 5));
    ASSERT_TRUE(StoredDataStore(&session).deleteChunk(id, zarv::ChunkTypeData));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StoredData"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM StoredDataOwner"));
}

class LegacyNodeDatabaseTest : public StoredDataStoreTest {
protected:
    zarv::data::StorageNode legacyNode() {
        zarv::data::StorageNode node;
        node.storageNodeGUID = zarv::createRandomUuidString();
        // The random GUID in the path gives each call a database file of its own, so one upgrade
        // never meets the result of another.
        node.databaseFilePath = zarv::data::dataFolderDatabasePath("node-" + node.storageNodeGUID);
        return node;
    }

    // Written plain at the node's path; the manager encrypts and prepares it.
    Poco::Data::Session openLegacy(int version, const std::vector<LegacyChunk>& chunks) {
        return openLegacy(legacyNode(), version, chunks);
    }
    Poco::Data::Session openLegacy(const zarv::data::StorageNode& node, int version,
                                   const std::vector<LegacyChunk>& chunks) {
        {
            // The block ends this session before the manager opens the same file to encrypt and
            // upgrade it.
            Poco::Data::Session plain(zarv::data::kPooledSqliteConnector, node.databaseFilePath);
            writeLegacyNodeDatabase(plain, version, chunks);
        }
        return zarv::data::getDataStorageSession(zarv::test::newVaultRingID(), node, false);
    }
};

TEST_F(LegacyNodeDatabaseTest, ChunksOfBothOlderLayoutsMoveIntoStoredData) {
    // Two full pieces of 1 MiB and one extra byte, so the move has to handle a short last piece as
    // well.
    const std::string c1 = patternBytes((2 << 20) + 1, 1);
    const std::string c2 = patternBytes(1000, 2);
    for (int version : {1, 2}) {
        Poco::Data::Session node =
            openLegacy(version, {{chunkID(1).str(), 0, c1}, {chunkID(2).str(), 2, c2}});
        EXPECT_EQ(3, zarv::data::getSchemaVersion("StoredData", node)) << version;
        EXPECT_EQ(0, chunkTables(node)) << version;
        std::ostringstream out;
        EXPECT_TRUE(StoredDataStore(&node).readChunk(chunkID(1), zarv::ChunkTypeData, out));
        EXPECT_TRUE(out.str() == c1) << version;
        // Read directly from the table, which shows that the row kept its type number 2 as well as
        // its bytes.
        EXPECT_TRUE(storedBytes(node, chunkID(2).str(), 2) == c2) << version;
    }
    EXPECT_TRUE(stagingIsEmpty());
}

TEST_F(LegacyNodeDatabaseTest, ChunkTableNamesAreQuotedAndEmptyChunksMove) {
    // The quote would end the identifier early if it were not doubled, and the rest would then be
    // taken as SQL. The version check on KeyValue at the end shows that the text was treated
    // purely as a name.
    const std::string odd = "x\" y;DROP TABLE KeyValue";
    Poco::Data::Session node = openLegacy(1, {{odd, 0, "odd bytes"}, {chunkID(3).str(), 0, ""}});
    EXPECT_EQ(3, zarv::data::getSchemaVersion("StoredData", node));
    EXPECT_EQ(0, chunkTables(node));
    EXPECT_EQ("odd bytes", storedBytes(node, odd, 0));
    EXPECT_EQ("", storedBytes(node, chunkID(3).str(), 0));
    EXPECT_LT(0, zarv::data::getSchemaVersion("KeyValue", node));
}

TEST_F(LegacyNodeDatabaseTest, ANullChunkMovesAsAnEmptyRow) {
    const zarv::data::StorageNode node = legacyNode();
    {
        // The last two values say that the chunk has its table but that the row in it holds NULL.
        // The upgrade must still produce a row and drop the table, and the chunk then behaves like
        // an empty one.
        Poco::Data::Session opened = openLegacy(node, 1, {{chunkID(4).str(), 0, "", true, true}});
        EXPECT_EQ(3, zarv::data::getSchemaVersion("StoredData", opened));
        EXPECT_EQ(0, chunkTables(opened));
        int rows = -1;
        opened << "SELECT COUNT(*) FROM StoredData", into(rows), now;
        EXPECT_EQ(1, rows);
        std::ostringstream out;
        EXPECT_FALSE(StoredDataStore(&opened).readChunk(chunkID(4), zarv::ChunkTypeData, out));
        EXPECT_EQ("", storedBytes(opened, chunkID(4).str(), 0));
    }
    // The pool is detached once the session above has ended, so the next request opens the file
    // anew and prepares a database that has already been upgraded.
    ASSERT_TRUE(zarv::data::DataStorageDBConnectionMgr::instance()->detachPool(node));
    Poco::Data::Session again = zarv::data::getDataStorageSession(zarv::test::newVaultRingID(), node, false);
    EXPECT_EQ(3, zarv::data::getSchemaVersion("StoredData", again));
}

// The first chunk could be moved and the second cannot, because its table is missing. The upgrade
// has to fail as a whole: the version stays at 1 and the first chunk's table is still there, so
// its bytes remain where the old layout keeps them.
TEST_F(LegacyNodeDatabaseTest, AMissingChunkTableFailsThePreparationAtVersionOne) {
    Poco::Data::Session plain(zarv::data::kPooledSqliteConnector,
                              zarv::test::CatalogTestProcess::folders->root() + "/missing-table.db");
    writeLegacyNodeDatabase(plain, 1, {{chunkID(1).str(), 0, "kept", true}, {chunkID(2).str(), 0, "", false}});
    // Called directly on a plain session, so the same session can inspect the database after the
    // failure.
    EXPECT_FALSE(zarv::data::createDataStorageTables(plain));
    EXPECT_EQ(1, zarv::data::getSchemaVersion("StoredData", plain));
    EXPECT_EQ(1, chunkTables(plain));
}

} // namespace
