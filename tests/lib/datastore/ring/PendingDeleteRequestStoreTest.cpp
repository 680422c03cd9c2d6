/*
 * Checks the store of pending delete requests on the ring fixture's session: which table a
 * database ends up with, how requests read back, and how duplicates and repeated removals are
 * answered. The tests write through the store and use plain SQL to set up older states or values
 * that the store itself would not produce. A last test covers the clean-up of the legacy
 * PendingTarget table.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/pending/PendingDeleteRequestStore.h"
#include "datastore/ring/pending/PendingTargetStore.h"

#include <Poco/Timezone.h>

using zarv::test::chunkID;
using zarv::data::PendingDeleteRequest;
using zarv::data::PendingDeleteRequestStore;

using namespace Poco::Data::Keywords;

namespace {

class PendingDeleteRequestStoreTest : public zarv::test::RingFixture {
protected:
    // Two calls with the same id give the same chunk, type, user and origin, which the store
    // treats as one request.
    static PendingDeleteRequest request(unsigned id) {
        PendingDeleteRequest r;
        r.dhtID = chunkID(id);
        r.type = zarv::ChunkTypeData;
        r.userID = zarv::UserID("00000003-0003-0003-0003-000000000003");
        r.originID = "origin";
        return r;
    }

    // Looks in the temporary schema as well, because SQLite doesn't list temporary tables in
    // sqlite_master.
    int tables(const std::string& name) {
        return count("SELECT COUNT(*) FROM (SELECT name FROM sqlite_master UNION ALL SELECT name FROM "
                     "sqlite_temp_master) WHERE name = '" + name + "'");
    }

    PendingDeleteRequestStore store{&session};
};

TEST_F(PendingDeleteRequestStoreTest, ANewRingDatabaseHasThePermanentVersionThreeTable) {
    EXPECT_EQ(zarv::data::getSchemaVersion("PendingDeleteRequests", session), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'PendingDeleteRequests' AND sql LIKE "
                    "'%postedDateTime%'"),
              1);
    EXPECT_EQ(tables("PendingDeleteRequests_temp"), 0);
}

// A temporary table vanishes with its connection while the version row stays. Version 1 without
// any table must therefore lead to a new table and version 3, not to an error.
TEST_F(PendingDeleteRequestStoreTest, ADatabaseLeftAtVersionOneWithoutItsTemporaryTableIsPreparedAgain) {
    session << "DROP TABLE PendingDeleteRequests", now;
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "PendingDeleteRequests", session));
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(zarv::data::getSchemaVersion("PendingDeleteRequests", session), 3);
    ASSERT_TRUE(store.addPendingDeleteRequest(request(1))) << store.getLastError();
}

TEST_F(PendingDeleteRequestStoreTest, RequestsReadBackWholeSecondsAndClampedTypes) {
    PendingDeleteRequest posted = request(1);
    posted.postedDateTime = Poco::DateTime(2024, 5, 6, 12, 0, 0, 750);
    ASSERT_TRUE(store.addPendingDeleteRequest(posted)) << store.getLastError();
    ASSERT_TRUE(store.addPendingDeleteRequest(request(2)));
    session << "UPDATE PendingDeleteRequests SET type = 9 WHERE dhtID = ?", bind(chunkID(2).str()), now;

    std::vector<PendingDeleteRequest> read;
    ASSERT_TRUE(store.getPendingDeleteRequests(read)) << store.getLastError();
    ASSERT_EQ(read.size(), 2u);
    // The 750 milliseconds are gone after the round trip, so times compare equal only to the
    // second.
    EXPECT_EQ(read[0].postedDateTime, Poco::DateTime(2024, 5, 6, 12, 0, 0));
    EXPECT_EQ(read[0].userID, posted.userID);
    EXPECT_EQ(read[0].originID, "origin");
    EXPECT_EQ(read[1].type, zarv::ChunkTypeUnknown);
}

TEST_F(PendingDeleteRequestStoreTest, ASecondIdenticalRequestIsRefusedAndRemovingAMissingOneSucceeds) {
    ASSERT_TRUE(store.addPendingDeleteRequest(request(1)));
    EXPECT_FALSE(store.addPendingDeleteRequest(request(1)));
    EXPECT_NE(store.getLastError().find("UNIQUE"), std::string::npos) << store.getLastError();
    std::int32_t n = -1;
    ASSERT_TRUE(store.getPendingDeleteRequestCount(n));
    EXPECT_EQ(n, 1);

    PendingDeleteRequest later = request(1);
    // The time is not part of what identifies a request: this one is dated 2000 and still removes
    // the stored one.
    later.postedDateTime = Poco::DateTime(2000, 1, 1);
    EXPECT_TRUE(store.removePendingDeleteRequest(later));
    EXPECT_TRUE(store.removePendingDeleteRequest(later));
    ASSERT_TRUE(store.getPendingDeleteRequestCount(n));
    EXPECT_EQ(n, 0);
}

TEST_F(PendingDeleteRequestStoreTest, TheLegacyTargetTableGoesWithItsVersionRow) {
    session << "CREATE TABLE PendingTarget (x INT)", now;
    ASSERT_TRUE(zarv::data::setSchemaVersion(4, "PendingTarget", session));
    zarv::data::PendingTargetStore targets(&session);
    ASSERT_TRUE(targets.initialize());
    EXPECT_EQ(tables("PendingTarget"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SchemaVersion WHERE tableName = 'PendingTarget'"), 0);
    // With the table and its version row already gone, a second run must succeed too.
    EXPECT_TRUE(targets.initialize());
}

} // namespace
