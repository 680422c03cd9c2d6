#include "XdgEnvironment.h"

#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/SqlitePageCache.h"

#include <Poco/Data/Session.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

int cacheBytes(Poco::Data::Session& session)
{
    int used = 0, highest = 0;
    sqlite3_db_status(sqliteHandleOf(session), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
}

// A connection that read a table of a few MiB goes back to its pool holding
// none of its pages, and reads the same rows again afterwards.
TEST(CachedPagesReleaseTest, AReleasedConnectionHoldsNoPagesAndReadsOnAsBefore)
{
    registerPooledSqliteConnector();
    test::XdgEnvironment env;
    Poco::Data::Session session(kPooledSqliteConnector, env.root() + "/catalog.db");
    setPageCacheKiB(session, 8192);
    session << "CREATE TABLE t(a BLOB)", now;
    session << "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
               "INSERT INTO t SELECT randomblob(500) FROM n",
        now;
    int rows = 0;
    session << "SELECT count(*) FROM t WHERE length(a) = 500", into(rows), now;
    ASSERT_EQ(4000, rows);
    ASSERT_GT(cacheBytes(session), 1 << 20);

    releaseCachedPages(session);
    EXPECT_LT(cacheBytes(session), 64 << 10);

    rows = 0;
    session << "SELECT count(*) FROM t WHERE length(a) = 500", into(rows), now;
    EXPECT_EQ(4000, rows);
    EXPECT_GT(cacheBytes(session), 1 << 20);

    session.close();
    releaseCachedPages(session); // a closed session: nothing to do, nothing thrown
}

} // namespace
} // namespace zarv::data
