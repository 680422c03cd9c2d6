/*
 * Checks how long a cached statement lives and who shares it. A session of the pooled connector
 * gets the same statement object back for the same SQL text until its connection closes or the
 * cache is cleared, while a plain "SQLite" session gets a new one at each call. The tests compare
 * statement pointers for identity and use weak pointers to see when the cache has let go.
 */
#include "XdgEnvironment.h"

#include "sqliteutils/SqliteConnector.h"
#include "sqliteutils/StatementCache.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include <gtest/gtest.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerPooledSqliteConnector();
        path = env.root() + "/cache.db";
        Poco::Data::Session setup(kPooledSqliteConnector, path);
        setup << "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)", now;
        setup << "INSERT INTO t VALUES(1, 'one'), (2, 'two')", now;
    }

    static std::string nameOf(Poco::Data::Session& session, int id)
    {
        // Called repeatedly with one SQL text, so on a pooled session later calls reuse a
        // statement that has already run. A parameter or target left from an earlier call would
        // give the wrong name.
        CachedStatement statement = getCachedStatement(session, "SELECT name FROM t WHERE id = ?");
        std::string name;
        *statement, use(id), into(name);
        // The bindings refer to the local id and name, so the statement has to run before this
        // function returns.
        statement->execute();
        return name;
    }

    test::XdgEnvironment env;
    std::string path;
};

TEST_F(StatementCacheTest, SameTextOnOneConnectionGivesTheSameStatementReset)
{
    Poco::Data::Session session(kPooledSqliteConnector, path);
    const auto first = getCachedStatement(session, "SELECT name FROM t WHERE id = ?");
    EXPECT_EQ(getCachedStatement(session, "SELECT name FROM t WHERE id = ?"), first);
    EXPECT_NE(getCachedStatement(session, "SELECT id FROM t"), first);

    // Each user binds its own parameters and targets.
    EXPECT_EQ(nameOf(session, 1), "one");
    EXPECT_EQ(nameOf(session, 2), "two");
    EXPECT_EQ(nameOf(session, 1), "one");

    Poco::Data::Session other(kPooledSqliteConnector, path);
    // A prepared statement belongs to one connection, so equal text on a second session to the
    // same file must not share it.
    EXPECT_NE(getCachedStatement(other, "SELECT name FROM t WHERE id = ?"), first);
}

TEST_F(StatementCacheTest, StatementsGoWithTheirConnection)
{
    Poco::Data::Session session(kPooledSqliteConnector, path);
    // The returned shared pointer is dropped at the end of this line, which leaves the cache as
    // the only owner. Expiry then means that the cache released the statement.
    std::weak_ptr<Poco::Data::Statement> cached = getCachedStatement(session, "SELECT id FROM t");
    EXPECT_FALSE(cached.expired());
    session.close();
    EXPECT_TRUE(cached.expired());

    // A new connection, maybe at the same handle address, starts empty.
    Poco::Data::Session next(kPooledSqliteConnector, path);
    EXPECT_EQ(nameOf(next, 2), "two");
}

TEST_F(StatementCacheTest, ClearingKeepsAStatementInUseAlive)
{
    Poco::Data::Session session(kPooledSqliteConnector, path);
    CachedStatement inUse = getCachedStatement(session, "SELECT name FROM t WHERE id = ?");
    std::weak_ptr<Poco::Data::Statement> other = getCachedStatement(session, "SELECT id FROM t");
    clearStatementCache();
    EXPECT_TRUE(other.expired());

    int id = 2;
    std::string name;
    *inUse, use(id), into(name);
    inUse->execute();
    EXPECT_EQ(name, "two");
    // The old statement is still held here, so its address can't be reused and a different pointer
    // proves a new statement.
    EXPECT_NE(getCachedStatement(session, "SELECT name FROM t WHERE id = ?"), inUse);

    std::weak_ptr<Poco::Data::Statement> again = getCachedStatement(session, "SELECT id FROM t");
    // Drops the entries of this one session, named by its implementation, where
    // clearStatementCache takes no session.
    clearSessionStatements(session.impl());
    EXPECT_TRUE(again.expired());
}

TEST_F(StatementCacheTest, OtherConnectionsGetFreshStatements)
{
    Poco::Data::Session plain("SQLite", path);
    // Both temporaries live until the comparison is done, so the two addresses can't coincide by
    // reuse.
    EXPECT_NE(getCachedStatement(plain, "SELECT id FROM t"), getCachedStatement(plain, "SELECT id FROM t"));
    EXPECT_EQ(nameOf(plain, 1), "one");
}

} // namespace
} // namespace zarv::data
