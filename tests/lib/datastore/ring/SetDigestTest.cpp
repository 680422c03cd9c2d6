// The set digests and their caches, shown on the ownership digest of the
// node data database (every digest of the ring stores runs the same helper).

#include "RingTestSupport.h"

#include "datastore/ring/StoredDataOwnerStore.h"

using zarv::DHTID;
using zarv::MachineID;
using zarv::data::StoredDataOwner;
using zarv::data::StoredDataOwnerStore;

using namespace Poco::Data::Keywords;

namespace {

// The hash expected for a machine that has no owner rows.
const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Each helper builds its own StoredDataOwnerStore on the shared session. What is remembered
// between two calls therefore lives in the StoredDataOwnerHashCache table and not in a store
// object.
class SetDigestTest : public zarv::test::NodeDataFixture {
protected:
    StoredDataOwner owner(const std::string& id, zarv::ChunkType type, const std::string& origin,
                          const MachineID& machine) {
        StoredDataOwner o;
        o.DHT_ID = DHTID(id);
        o.chunkType = type;
        o.vaultringUserGUID = zarv::UserID("00000002-0002-0002-0002-000000000002");
        o.machineVRGUID = machine;
        o.originID = origin;
        return o;
    }

    void add(const StoredDataOwner& o) {
        StoredDataOwnerStore owners(&session);
        ASSERT_TRUE(owners.addOwner(o)) << owners.getLastError();
    }

    // Returns the row count and the hash as a pair, so a test can compare both at once. The count
    // starts at -1, which no real set can have, so a call that fills in nothing is noticed.
    std::pair<std::int32_t, std::string> digest(const MachineID& machine) {
        StoredDataOwnerStore owners(&session);
        std::int32_t count = -1;
        std::string hash;
        EXPECT_TRUE(owners.getOwnershipDigest(machine, count, hash)) << owners.getLastError();
        return {count, hash};
    }

    // Reads the cache table directly, because the digest call gives the same answer whether or not
    // it was cached.
    int cacheRows(const MachineID& machine) {
        return count("SELECT COUNT(*) FROM StoredDataOwnerHashCache WHERE machineVRGUID = '" + machine.toString() +
                     "'");
    }

    // Both ids are random in each test. The fixed hash expected for two rows below can hold just
    // because the machine id is not part of the hashed text.
    const MachineID machine = newMachineID();
    const MachineID other = newMachineID();
};

TEST_F(SetDigestTest, RowTextsAreJoinedInQueryOrderWithoutSeparators) {
    // The row with the higher id is added first. The expected hash thus depends on the order of
    // the query and not on the order of insertion.
    add(owner("0000000000000000000000000000000000000002", zarv::ChunkTypeBackupDatabase, "f.1.2", machine));
    add(owner("0000000000000000000000000000000000000001", zarv::ChunkTypeData, "f.1.1", machine));
    EXPECT_EQ(std::make_pair(2, std::string("c034c54d8b887d6e9e284516781f0e9b02d6cc59")), digest(machine));
}

TEST_F(SetDigestTest, AnEmptySetHasTheDigestOfNoBytesAndIsCached) {
    EXPECT_EQ(std::make_pair(0, kEmptySha1), digest(machine));
    // A count of 0 is a result like any other and gets its cache row, so an empty set need not be
    // read again.
    EXPECT_EQ(1, cacheRows(machine));
}

TEST_F(SetDigestTest, AnUnchangedSetIsAnsweredFromTheCache) {
    add(owner("0000000000000000000000000000000000000001", zarv::ChunkTypeData, "f.1.1", machine));
    const auto first = digest(machine);
    // Plain SQL goes around the store, so the cache row stays. The digest still reports the first
    // count of 1 although the table now holds two rows, which proves that it came from the cache.
    session << "INSERT INTO StoredDataOwner VALUES ('0000000000000000000000000000000000000003', 0, 'u', ?, 'o')",
        bind(machine.toString()), now;
    EXPECT_EQ(first, digest(machine));
}

TEST_F(SetDigestTest, ChangingOneRowsTypeChangesTheHash) {
    add(owner("0000000000000000000000000000000000000001", zarv::ChunkTypeData, "f.1.1", machine));
    const auto before = digest(machine);
    session << "UPDATE StoredDataOwner SET chunkType = 2", now;
    // The update above did not go through the store, so the cache row must be dropped by hand.
    // Otherwise the second digest would return the old hash.
    session << "DELETE FROM StoredDataOwnerHashCache", now;
    const auto after = digest(machine);
    EXPECT_EQ(1, after.first);
    EXPECT_NE(before.second, after.second);
}

TEST_F(SetDigestTest, AChangeToOneKeysSetLeavesTheOtherKeysCacheRow) {
    // Both digests are taken first so that each machine has a cache row. Adding an owner then
    // drops the row of that owner's machine and no other.
    digest(machine);
    digest(other);
    add(owner("0000000000000000000000000000000000000001", zarv::ChunkTypeData, "f.1.1", machine));
    EXPECT_EQ(0, cacheRows(machine));
    EXPECT_EQ(1, cacheRows(other));
}

TEST_F(SetDigestTest, ADatabaseErrorCachesNothing) {
    session << "DROP TABLE StoredDataOwner", now;
    // The digest helper expects success, so this test calls the store itself, where it can check
    // the failure and its error text.
    StoredDataOwnerStore owners(&session);
    std::int32_t count = -1;
    std::string hash;
    EXPECT_FALSE(owners.getOwnershipDigest(machine, count, hash));
    EXPECT_NE(std::string::npos, owners.getLastError().find("no such table"));
    EXPECT_EQ(0, cacheRows(machine));
}

} // namespace
