/*
 * Checks how KeyValueStore reads, writes and deletes rows of the KeyValue table, and how the
 * backup tables and the machine's identity rows are set up. The tests share a fixture with one
 * open session but create the tables themselves, since one of them needs the table to be missing.
 * Results are read back with plain SQL through rows(), so a write is not judged by the store's own
 * reading.
 */
#include "CatalogTestProcess.h"
#include "datastore/BackupTables.h"
#include "datastore/KeyValueStore.h"
#include "datastore/SchemaVersion.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/Environment.h>

#include <map>

using namespace Poco::Data::Keywords;
using zarv::data::KeyValueStore;

namespace {

class KeyValueStoreTest : public ::testing::Test {
protected:
    KeyValueStoreTest() : session("SQLite", zarv::test::testDatabasePath()) {}

    void createKeyValueTable() { ASSERT_TRUE(zarv::data::createBackupTables(session)); }

    // Gives the table as a map, so comparisons do not depend on row order. NULL appears as
    // "<NULL>", which keeps it distinct from an empty string.
    std::map<std::string, std::string> rows() {
        std::vector<std::string> keys;
        std::vector<Poco::Nullable<std::string>> values;
        session << "SELECT Key, Value FROM KeyValue", into(keys), into(values), now;
        std::map<std::string, std::string> result;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            result[keys[i]] = values[i].isNull() ? "<NULL>" : values[i].value();
        }
        return result;
    }

    Poco::Data::Session session;
};

TEST_F(KeyValueStoreTest, AbsentKeyAndNullValueGiveTheDefault) {
    createKeyValueTable();
    session << "INSERT INTO KeyValue(Key, Value) VALUES('nothing', NULL)", now;
    KeyValueStore store(&session);
    // A value left from before must be overwritten by the default, even though no row supplies
    // one.
    std::string value = "stale";
    // A missing key is not an error: the call answers true, and false is left for a failed query.
    EXPECT_TRUE(store.getValue("absent", value, "fallback"));
    EXPECT_EQ("fallback", value);
    EXPECT_TRUE(store.getValue("nothing", value, "fallback"));
    EXPECT_EQ("fallback", value);
}

TEST_F(KeyValueStoreTest, WritingAKeyAgainReplacesItsOneRowAndEmptyStoresNull) {
    createKeyValueTable();
    KeyValueStore store(&session);
    EXPECT_TRUE(store.setValue("Version", "1", false));
    EXPECT_TRUE(store.setValue("Version", "2", false));
    // The empty string is stored as NULL, so a later read gives the caller's default "none"
    // instead of an empty value.
    EXPECT_TRUE(store.setValue("emailAddress", "", false));
    EXPECT_EQ((std::map<std::string, std::string>{{"Version", "2"}, {"emailAddress", "<NULL>"}}), rows());
    std::string value;
    EXPECT_TRUE(store.getValue("emailAddress", value, "none"));
    EXPECT_EQ("none", value);
}

TEST_F(KeyValueStoreTest, DeletingRemovesTheRowAndAnAbsentKeyIsFine) {
    createKeyValueTable();
    KeyValueStore store(&session);
    ASSERT_TRUE(store.setValue("IsDirty", "true", false));
    EXPECT_TRUE(store.deleteValue("IsDirty"));
    // The row is already gone; deleting it again still succeeds.
    EXPECT_TRUE(store.deleteValue("IsDirty"));
    EXPECT_TRUE(rows().empty());
}

TEST_F(KeyValueStoreTest, WithoutTheTableAFailedWriteIsKeptOrThrown) {
    KeyValueStore store(&session);
    // The last argument picks how a failure is told: true throws and leaves getLastError empty,
    // false returns false and keeps the message. Neither way may leave a transaction open, or the
    // session could not begin its next one.
    EXPECT_THROW(store.setValue("IsDirty", "true", true), Poco::Exception);
    EXPECT_TRUE(store.getLastError().empty());
    EXPECT_FALSE(zarv::data::isInTransaction(session));

    EXPECT_FALSE(store.setValue("IsDirty", "true", false));
    EXPECT_FALSE(store.getLastError().empty());
    EXPECT_FALSE(zarv::data::isInTransaction(session));

    std::string value;
    // Even a failed read fills in the default, replacing the empty string.
    EXPECT_FALSE(store.getValue("IsDirty", value, "false"));
    EXPECT_EQ("false", value);
}

TEST_F(KeyValueStoreTest, BackupTablesAreCreatedOnceAndThenLeftAlone) {
    ASSERT_TRUE(zarv::data::createBackupTables(session));
    EXPECT_EQ(1, zarv::data::getSchemaVersion("KeyValue", session));
    int tables = 0;
    session << "SELECT COUNT(*) FROM sqlite_master WHERE type='table'", into(tables), now;

    // The second call must succeed on existing tables, adding none and leaving the schema version
    // at 1.
    ASSERT_TRUE(zarv::data::createBackupTables(session));
    int tablesAfter = 0;
    session << "SELECT COUNT(*) FROM sqlite_master WHERE type='table'", into(tablesAfter), now;
    EXPECT_EQ(tables, tablesAfter);
    EXPECT_EQ(1, zarv::data::getSchemaVersion("KeyValue", session));
}

TEST_F(KeyValueStoreTest, MachineIdentityWritesTheEightRows) {
    createKeyValueTable();
    const zarv::VRIdentifier identity(zarv::test::newVaultRingID(), zarv::newUserID(), zarv::getMachineID());
    ASSERT_TRUE(zarv::data::saveMachineIdentity(identity, session));
    const std::map<std::string, std::string> expected = {
        {"UserID", identity.userID.toString()},
        {"VaultringID", identity.vaultringID.toString()},
        {"MachineID", identity.machineID.toString()},
        {"MachineName", zarv::getHostName()},
        {"IsDirty", "true"},
        {"osName", Poco::Environment::osName()},
        {"osVersion", Poco::Environment::osVersion()},
        {"osArchitecture", Poco::Environment::osArchitecture()},
    };
    // Comparing whole maps also fails on a row too many.
    EXPECT_EQ(expected, rows());
}

TEST_F(KeyValueStoreTest, MachineIdentityWithANullIdWritesNothing) {
    createKeyValueTable();
    // A default-constructed MachineID is the null id. One null id is enough to refuse the save,
    // and the two good ids must not be written either.
    const zarv::VRIdentifier identity(zarv::test::newVaultRingID(), zarv::newUserID(), zarv::MachineID());
    EXPECT_FALSE(zarv::data::saveMachineIdentity(identity, session));
    EXPECT_TRUE(rows().empty());
}

} // namespace
