/*
 * Covers who owns a stored chunk, what happens to the chunk's bytes when owners go, and when a
 * machine's cached ownership digest is dropped. StoredDataOwnerStore and StoredDataStore work on
 * one session, so removing the last owner can delete the bytes written through the other store.
 * Asking for a digest caches it for that machine, and the tests do so before a change to prove
 * that the change discards it. Owners added without bytes are enough for the tests that look only
 * at owner rows and digests.
 */
#include "RingTestSupport.h"

#include "datastore/ring/StoredDataOwnerStore.h"
#include "datastore/ring/StoredDataStore.h"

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

class StoredDataOwnerStoreTest : public zarv::test::NodeDataFixture {
protected:
    // With the shared default user, two owners differ only in what a test passes explicitly.
    static StoredDataOwner owner(const DHTID& id, ChunkType type, const std::string& origin, const MachineID& machine,
                                 const UserID& user = UserID("00000002-0002-0002-0002-000000000002")) {
        StoredDataOwner o;
        o.DHT_ID = id;
        o.chunkType = type;
        o.vaultringUserGUID = user;
        o.machineVRGUID = machine;
        o.originID = origin;
        return o;
    }

    // Writes only the owner row, so no bytes exist for the chunk unless store() has put them
    // there.
    void add(const StoredDataOwner& o) {
        StoredDataOwnerStore owners(&session);
        ASSERT_TRUE(owners.addOwner(o)) << owners.getLastError();
    }

    // A chunk's bytes together with its first owner.
    void store(const StoredDataOwner& o) {
        std::istringstream bytes("chunk");
        StoredDataStore chunks(&session);
        // The 5 is the length of "chunk" and has to match the stream, because storeChunk rejects
        // any other length.
        ASSERT_TRUE(chunks.storeChunk(o.DHT_ID, o.chunkType, o.machineVRGUID, o.vaultringUserGUID, o.originID, 5,
                                      bytes))
            << chunks.getLastError();
    }

    std::vector<StoredDataOwner> owners(const DHTID& id, ChunkType type) {
        std::vector<StoredDataOwner> rows;
        EXPECT_TRUE(StoredDataOwnerStore(&session).getOwners(id, type, rows));
        return rows;
    }

    bool hasChunk(const DHTID& id, ChunkType type) {
        bool found = false;
        EXPECT_TRUE(StoredDataStore(&session).hasChunk(id, type, found));
        return found;
    }

    // Asks for the machine's digest so that it is cached.
    std::int32_t ownedCount(const MachineID& machine) {
        std::int32_t count = -1;
        std::string hash;
        EXPECT_TRUE(StoredDataOwnerStore(&session).getOwnershipDigest(machine, count, hash));
        return count;
    }

    // Reads the cache table without going through ownedCount, which would fill it again.
    int cacheRows(const MachineID& machine) {
        return count("SELECT COUNT(*) FROM StoredDataOwnerHashCache WHERE machineVRGUID = '" + machine.toString() +
                     "'");
    }

    const MachineID first = newMachineID();
    const MachineID second = newMachineID();
    const DHTID id = chunkID(1);
};

// For data chunks the origin is part of the identity, so "a" and "b" live side by side. For the
// backup type a new owner replaces the present one even with another origin, and only the second
// machine is left.
TEST_F(StoredDataOwnerStoreTest, DataChunksKeepOwnersOfEachOriginOtherTypesHaveOne) {
    add(owner(id, zarv::ChunkTypeData, "a", first));
    add(owner(id, zarv::ChunkTypeData, "b", second));
    EXPECT_EQ(2u, owners(id, zarv::ChunkTypeData).size());

    add(owner(id, zarv::ChunkTypeBackupDatabase, "a", first));
    add(owner(id, zarv::ChunkTypeBackupDatabase, "b", second));
    ASSERT_EQ(1u, owners(id, zarv::ChunkTypeBackupDatabase).size());
    EXPECT_EQ(second, owners(id, zarv::ChunkTypeBackupDatabase)[0].machineVRGUID);
}

// A replacement takes a row away from a machine that is not named in the call. The digest of that
// earlier machine must be dropped too, or it would go on reporting 1 for a chunk it no longer
// owns.
TEST_F(StoredDataOwnerStoreTest, ReplacedOwnersMachinesGetFreshDigests) {
    add(owner(id, zarv::ChunkTypeBackupDatabase, "a", first));
    EXPECT_EQ(1, ownedCount(first));
    add(owner(id, zarv::ChunkTypeBackupDatabase, "b", second));
    // This request caches the count of 0 again, so the 1 expected further down also needs the next
    // add to clear it.
    EXPECT_EQ(0, ownedCount(first));

    // The same id, type and origin from another machine replaces the row too.
    add(owner(id, zarv::ChunkTypeData, "o", first));
    EXPECT_EQ(1, ownedCount(first));
    add(owner(id, zarv::ChunkTypeData, "o", second));
    EXPECT_EQ(0, ownedCount(first));
}

// Neither the user nor the machine makes a second row here: with id, type and origin equal, the
// later values overwrite the earlier ones.
TEST_F(StoredDataOwnerStoreTest, TheSameOwnerTwiceIsOneRowWithTheSecondValues) {
    const UserID otherUser("00000003-0003-0003-0003-000000000003");
    add(owner(id, zarv::ChunkTypeData, "o", first));
    add(owner(id, zarv::ChunkTypeData, "o", first, otherUser));
    const auto rows = owners(id, zarv::ChunkTypeData);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(otherUser, rows[0].vaultringUserGUID);
    EXPECT_TRUE(rows[0].isValid);
}

TEST_F(StoredDataOwnerStoreTest, RemovingTheLastOwnerRemovesTheChunk) {
    store(owner(id, zarv::ChunkTypeData, "a", first));
    add(owner(id, zarv::ChunkTypeData, "b", second));
    // From here on the local name hides the fixture's store() helper, so the chunk and its owners
    // have to be written first.
    StoredDataOwnerStore store(&session);
    // Starts as true so that the test can see the call write false while "b" still owns the chunk.
    bool chunkRemoved = true;
    ASSERT_TRUE(store.removeOwner(owner(id, zarv::ChunkTypeData, "a", first), chunkRemoved));
    EXPECT_FALSE(chunkRemoved);
    EXPECT_TRUE(hasChunk(id, zarv::ChunkTypeData));

    ASSERT_TRUE(store.removeOwner(owner(id, zarv::ChunkTypeData, "b", second), chunkRemoved));
    EXPECT_TRUE(chunkRemoved);
    EXPECT_FALSE(hasChunk(id, zarv::ChunkTypeData));
}

// Removing an owner that does not exist counts as success. The digest of the machine named in the
// call is dropped even though no row went, which costs a recalculation but cannot leave a stale
// value.
TEST_F(StoredDataOwnerStoreTest, RemovingAMissingOwnerSucceedsAndClearsTheMachinesDigest) {
    store(owner(id, zarv::ChunkTypeData, "a", first));
    add(owner(id, zarv::ChunkTypeData, "b", first));
    ownedCount(second);
    StoredDataOwnerStore store(&session);
    bool chunkRemoved = true;
    ASSERT_TRUE(store.removeOwner(owner(id, zarv::ChunkTypeData, "missing", second), chunkRemoved));
    EXPECT_FALSE(chunkRemoved);
    EXPECT_EQ(0, cacheRows(second));
    EXPECT_TRUE(hasChunk(id, zarv::ChunkTypeData));
}

// The row is found without its machine, so the digest to drop has to come from the deleted row.
// Going by the machine in the argument alone would leave the first machine's cached 1 in place.
TEST_F(StoredDataOwnerStoreTest, RemovingAnOwnerClearsTheDigestOfTheMachineOfTheRemovedRow) {
    add(owner(id, zarv::ChunkTypeData, "a", first));
    EXPECT_EQ(1, ownedCount(first));
    bool chunkRemoved = false;
    // The machine is not part of the match.
    ASSERT_TRUE(StoredDataOwnerStore(&session).removeOwner(owner(id, zarv::ChunkTypeData, "a", second), chunkRemoved));
    EXPECT_EQ(0, ownedCount(first));
}

// Deleting a chunk takes all its owner rows along, so every machine among them needs its digest
// dropped, not just one.
TEST_F(StoredDataOwnerStoreTest, RemovingAChunkRefreshesTheDigestOfEveryOwningMachine) {
    store(owner(id, zarv::ChunkTypeData, "a", first));
    add(owner(id, zarv::ChunkTypeData, "b", second));
    EXPECT_EQ(1, ownedCount(first));
    EXPECT_EQ(1, ownedCount(second));
    StoredDataOwnerStore store(&session);
    ASSERT_TRUE(store.removeChunk(id, zarv::ChunkTypeData)) << store.getLastError();
    EXPECT_EQ(0, ownedCount(first));
    EXPECT_EQ(0, ownedCount(second));
    EXPECT_FALSE(hasChunk(id, zarv::ChunkTypeData));
}

TEST_F(StoredDataOwnerStoreTest, AFailedChunkDeletionKeepsTheOwners) {
    add(owner(id, zarv::ChunkTypeData, "a", first));
    // Without its table the deletion of the bytes fails, which forces the error path in both
    // removal calls. Owners and bytes go together or not at all, so the owner row must still be
    // there after both attempts, and the flag must not claim a removal.
    session << "DROP TABLE StoredData", now;
    StoredDataOwnerStore store(&session);
    EXPECT_FALSE(store.removeChunk(id, zarv::ChunkTypeData));
    bool chunkRemoved = true;
    EXPECT_FALSE(store.removeOwner(owner(id, zarv::ChunkTypeData, "a", first), chunkRemoved));
    EXPECT_FALSE(chunkRemoved);
    EXPECT_EQ(1u, owners(id, zarv::ChunkTypeData).size());
}

TEST_F(StoredDataOwnerStoreTest, AnAddedOwnerIsInItsMachinesNextDigest) {
    // Caches a count of 0 first, so the 1 afterwards can only come from a digest worked out anew.
    EXPECT_EQ(0, ownedCount(first));
    add(owner(id, zarv::ChunkTypeData, "a", first));
    EXPECT_EQ(1, ownedCount(first));
}

TEST_F(StoredDataOwnerStoreTest, OwnerPagesWalkTheMachinesRowsThenStartAgain) {
    // Owners of the two machines are inserted in turn, so the first machine's rows take the
    // positions 1, 3, 5, 7 and 9. The pages therefore have to skip the rows in between without
    // returning short.
    for (unsigned n = 1; n <= 5; ++n) {
        add(owner(chunkID(n), zarv::ChunkTypeData, "o", first));
        add(owner(chunkID(n), zarv::ChunkTypeData, "p", second));
    }
    StoredDataOwnerStore store(&session);
    std::string cursor;
    std::vector<std::size_t> sizes;
    std::vector<DHTID> seen;
    // Five rows in pages of two give 2, 2 and 1. The fourth call finds nothing and resets the
    // cursor to empty, so a further call would begin from the start.
    for (int page = 0; page < 4; ++page) {
        std::vector<StoredDataOwner> rows;
        ASSERT_TRUE(store.getOwnersPage(first, 2, cursor, rows)) << store.getLastError();
        sizes.push_back(rows.size());
        for (const StoredDataOwner& row : rows) {
            EXPECT_EQ(first, row.machineVRGUID);
            seen.push_back(row.DHT_ID);
        }
        if (!rows.empty()) {
            // The cursor is the position of the last row returned: after 2, 4 and 5 rows it is 3,
            // 7 and 9.
            EXPECT_EQ(std::to_string(2 * seen.size() - 1), cursor);
        }
    }
    EXPECT_EQ((std::vector<std::size_t>{2, 2, 1, 0}), sizes);
    EXPECT_EQ("", cursor);
    EXPECT_EQ((std::vector<DHTID>{chunkID(1), chunkID(2), chunkID(3), chunkID(4), chunkID(5)}), seen);
}

TEST_F(StoredDataOwnerStoreTest, AMissingOwnerLeavesTheRecordAndAStoredTypeIsTakenAsRead) {
    StoredDataOwnerStore store(&session);
    StoredDataOwner read;
    // The call succeeds without a row, so isValid is what tells a caller whether an owner was
    // found.
    ASSERT_TRUE(store.getOwner(id, zarv::ChunkTypeData, UserID("00000002-0002-0002-0002-000000000002"), "o", read));
    EXPECT_FALSE(read.isValid);

    add(owner(id, zarv::ChunkTypeData, "o", first));
    // Goes past the store to put an arbitrary number in the column. Reading converts it without a
    // range check, so code that switches on the type can meet values outside the enumeration.
    session << "UPDATE StoredDataOwner SET chunkType = 7", now;
    std::vector<StoredDataOwner> all;
    ASSERT_TRUE(store.getAllOwners(all));
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(7, static_cast<int>(all[0].chunkType));
}

} // namespace
