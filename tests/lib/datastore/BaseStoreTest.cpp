/*
 * Checks how a store's initialize() brings its tables from the recorded schema version to the
 * latest one, along with the version helpers and the exception classes around it. A scripted store
 * supplies table names, target versions and an optional failure, and its list of executed steps is
 * compared with the versions and tables left in the database. Stores in one test share a session,
 * so a second store meets what the first one recorded.
 */
#include "../sqliteutils/SqliteTestSupport.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"

#include "datastore/BaseStore.h"
#include "datastore/Exceptions.h"
#include "datastore/SchemaVersion.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <map>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

// A store whose tables, versions and failures are set by the test; it
// records the schema steps it runs as "create t" and "upgrade t 3".
class ScriptedStore : public BaseStore {
public:
    using BaseStore::BaseStore;

    void getTableNames(std::vector<std::string>& names) override
    {
        for (const auto& [table, latest] : tables)
            names.push_back(table);
    }
    int getLatestVersion(const std::string& table) override
    {
        for (const auto& [name, latest] : tables)
            if (name == table)
                return latest;
        return 0;
    }
    void createSchema(const std::string& table) override
    {
        // Recorded before the SQL runs, so a scripted failure strikes before the table is created.
        step("create " + table);
        session() << "CREATE TABLE " + table + " (a INTEGER)", now;
    }
    void upgradeSchema(const std::string& table, int version) override
    {
        step("upgrade " + table + " " + std::to_string(version));
        // Each version adds its own column, so running the same step twice would fail on a
        // duplicate column name.
        session() << "ALTER TABLE " + table + " ADD COLUMN c" + std::to_string(version) + " INTEGER", now;
    }

    std::vector<std::pair<std::string, int>> tables;
    // Full text of the step that shall throw, such as "upgrade second 3". No step has an empty
    // name, so an empty text lets everything succeed.
    std::string failAt;
    std::vector<std::string> steps;

private:
    void step(const std::string& name)
    {
        // Added before the check, so the failing step appears in the list too.
        steps.push_back(name);
        if (name == failAt)
            throw Poco::DataFormatException("step failed", 17);
    }
};

class BaseStoreTest : public ::testing::Test {
protected:
    // The comma expression registers the connector before the session is opened with it. The
    // version table is created here because initialize() depends on it but does not create it.
    BaseStoreTest()
        : session((registerPooledSqliteConnector(), "SQLite"), "file:" + env.root() + "/store.db?cache=private")
    {
        createSchemaVersionTable(session);
    }

    bool tableExists(const std::string& table)
    {
        int count = 0;
        session << "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", bind(table), into(count),
            now;
        return count == 1;
    }

    // Must stay above the session: members are built in declaration order and the session's path
    // needs root(). In reverse, the session is closed before the environment goes away.
    test::XdgEnvironment env;
    test::TraceCapture log;
    Poco::Data::Session session;
};

TEST_F(BaseStoreTest, NewTableIsCreatedThenUpgradedStepByStep)
{
    ScriptedStore store(&session);
    store.tables = {{"alpha", 1}, {"beta", 4}};
    EXPECT_TRUE(store.initialize());

    // Creation yields version 1, so alpha needs nothing more, while beta goes through 2, 3 and 4.
    EXPECT_EQ(store.steps, (std::vector<std::string>{"create alpha", "create beta", "upgrade beta 2",
                                                     "upgrade beta 3", "upgrade beta 4"}));
    EXPECT_EQ(getSchemaVersion("alpha", session), 1);
    EXPECT_EQ(getSchemaVersion("beta", session), 4);
    EXPECT_TRUE(log.contains("Creating table beta"));
    EXPECT_TRUE(log.contains("Upgrading table beta to version 4"));
}

TEST_F(BaseStoreTest, StoredVersionsDecideWhichStepsRun)
{
    ScriptedStore first(&session);
    // Leaves versions 2, 2 and 5 behind. The second store wants 2, 4 and 3: the first table needs
    // no step, the second needs steps 3 and 4, and the third is left at 5 with only a warning, so
    // the call still succeeds.
    first.tables = {{"current", 2}, {"older", 2}, {"newer", 5}};
    ASSERT_TRUE(first.initialize());

    ScriptedStore store(&session);
    store.tables = {{"current", 2}, {"older", 4}, {"newer", 3}};
    EXPECT_TRUE(store.initialize());

    EXPECT_EQ(store.steps, (std::vector<std::string>{"upgrade older 3", "upgrade older 4"}));
    EXPECT_EQ(getSchemaVersion("older", session), 4);
    EXPECT_EQ(getSchemaVersion("newer", session), 5);
    EXPECT_TRUE(log.contains("current table exists and is already latest version. Nothing to do."));
    EXPECT_TRUE(log.contains("Table newer is a newer schema than our code expects.  Danger ahead."));
}

TEST_F(BaseStoreTest, FailingStepRollsTheWholeCallBack)
{
    ScriptedStore store(&session);
    store.tables = {{"first", 1}, {"second", 3}};
    // Both creations and the upgrade to 2 have succeeded by then, so their disappearance shows
    // that one transaction spans all tables of the call.
    store.failAt = "upgrade second 3";
    EXPECT_FALSE(store.initialize());

    EXPECT_EQ(store.getLastError(), "step failed");
    EXPECT_EQ(store.getLastErrorCode(), 17);
    EXPECT_FALSE(tableExists("first"));
    EXPECT_FALSE(tableExists("second"));
    EXPECT_EQ(getSchemaVersion("first", session), 0);

    DBErrorException error(store);
    EXPECT_EQ(error.message(), "step failed");
    EXPECT_EQ(error.code(), 17);
}

TEST_F(BaseStoreTest, MissingVersionTableFailsAndLeavesNothing)
{
    // Without this table the new version cannot be recorded, so the created table must not stay
    // either.
    session << "DROP TABLE SchemaVersion", now;
    ScriptedStore store(&session);
    store.tables = {{"lonely", 1}};
    EXPECT_FALSE(store.initialize());
    EXPECT_FALSE(tableExists("lonely"));
}

TEST_F(BaseStoreTest, InitializeInsideAnOpenTransactionCommitsOnlyWithIt)
{
    {
        // SQLite cannot begin a transaction inside another, so initialize() has to join this one.
        // Its true result is therefore not final until the outer transaction commits.
        PocoTransactionHelper outer(session);
        ScriptedStore store(&session);
        store.tables = {{"joined", 1}};
        EXPECT_TRUE(store.initialize());
    } // outer rolls back
    EXPECT_FALSE(tableExists("joined"));
}

TEST_F(BaseStoreTest, SchemaVersionHelpers)
{
    EXPECT_EQ(getSchemaVersion("nothing", session), 0);
    // A NULL version counts as 0, just like a missing row.
    session << "INSERT INTO SchemaVersion VALUES('nulled', NULL)", now;
    EXPECT_EQ(getSchemaVersion("nulled", session), 0);

    EXPECT_TRUE(setSchemaVersion(3, "t", session));
    EXPECT_TRUE(setSchemaVersion(4, "t", session));
    EXPECT_EQ(getSchemaVersion("t", session), 4);

    session << "CREATE TABLE t (a INTEGER)", now;
    EXPECT_TRUE(dropTableAndVersion("t", session));
    EXPECT_FALSE(tableExists("t"));
    EXPECT_EQ(getSchemaVersion("t", session), 0);

    // A table name cannot be bound as a parameter and becomes part of the SQL text, so anything
    // but a plain identifier is refused before a statement is run.
    for (const char* unsafe : {"t; DROP TABLE SchemaVersion", "", "1abc", "a-b", "\"x\""})
        EXPECT_FALSE(dropTableAndVersion(unsafe, session)) << unsafe;
    EXPECT_TRUE(tableExists("SchemaVersion"));

    session << "DROP TABLE SchemaVersion", now;
    // Reading without the version table gives 0, the same as for an unknown table; only writing
    // reports the failure.
    EXPECT_EQ(getSchemaVersion("t", session), 0);
    EXPECT_FALSE(setSchemaVersion(1, "t", session));
}

TEST_F(BaseStoreTest, LastErrorStaysUntilTheNextFailureAndCanBeCopied)
{
    ScriptedStore failing(&session);
    failing.tables = {{"x", 1}};
    failing.failAt = "create x";
    EXPECT_FALSE(failing.initialize());
    failing.failAt.clear();
    // Success does not clear the stored error, so getLastError() says something about a call only
    // after that call has failed.
    EXPECT_TRUE(failing.initialize());
    EXPECT_EQ(failing.getLastError(), "step failed");

    ScriptedStore delegating(&session);
    EXPECT_EQ(delegating.getLastError(), "");
    EXPECT_EQ(delegating.getLastErrorCode(), 0);
    // Lets a store that hands work to another one report the other's error as its own.
    delegating.copyLastError(failing);
    EXPECT_EQ(delegating.getLastErrorCode(), 17);
}

TEST(ExceptionFamilyTest, DisplayTextsAndCodes)
{
    registerPooledSqliteConnector();
    Poco::Data::Session session("SQLite", ":memory:");
    ScriptedStore clean(&session);
    DBErrorException empty(clean);
    EXPECT_EQ(empty.message(), "");
    EXPECT_EQ(empty.code(), 0);

    // The display text is the exception's name plus any message. These classes keep the inherited
    // name, so logs show "Exception" and not which class was thrown.
    EXPECT_EQ(InvalidEntityException("no such plan").displayText(), "Exception: no such plan");
    EXPECT_EQ(DBMissingException().displayText(), "Exception");
    EXPECT_EQ(AuthenticationRequiredException().displayText(), "Exception");
    EXPECT_STREQ(DBMissingException().what(), "Exception");
}

TEST(ExceptionFamilyTest, RethrowingThroughTheBaseLosesTheClass)
{
    bool caughtAsMissing = false;
    bool caughtAsBase = false;
    try {
        try {
            throw DBMissingException();
        } catch (const Poco::Exception& e) {
            // clone() and rethrow() are virtual, and a class that does not override them is copied
            // and thrown as a plain Poco::Exception. The throw copies the object again, so the
            // clone can be freed during unwinding.
            std::unique_ptr<Poco::Exception> copy(e.clone());
            copy->rethrow();
        }
    } catch (const DBMissingException&) {
        // The derived handler has to come first, because the base handler would catch both types.
        caughtAsMissing = true;
    } catch (const Poco::Exception&) {
        caughtAsBase = true;
    }
    EXPECT_FALSE(caughtAsMissing);
    EXPECT_TRUE(caughtAsBase);
}

} // namespace
} // namespace zarv::data
