#pragma once

// A fresh plain database per test that holds the tables of the plan stores
// (plans, file types, schedules, rules, destinations) and the key-value table
// that the dirty marking writes.

#include "CatalogTestProcess.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "datastore/FileTypeStore.h"
#include "datastore/KeyValueStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/StorageDestinationStore.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/RecordSet.h>

#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

template <class Store>
bool initializeStore(Poco::Data::Session& session)
{
    Store store(&session);
    return store.initialize();
}

inline bool createPlanTables(Poco::Data::Session& session)
{
    using namespace zarv::data;
    return createSchemaVersionTable(session) && initializeStore<KeyValueStore>(session) &&
           initializeStore<BackupPlanStore>(session) && initializeStore<FileTypeStore>(session) &&
           initializeStore<ScheduleEntryStore>(session) && initializeStore<FileTypeSelectionRuleStore>(session) &&
           initializeStore<FileSelectionRuleStore>(session) && initializeStore<StorageDestinationStore>(session);
}

// A test on an empty database file of its own.
class EmptyDatabaseTest : public ::testing::Test {
protected:
    EmptyDatabaseTest() : session("SQLite", testDatabasePath()) {}

    // The one integer a query gives.
    int queryInt(const std::string& sql)
    {
        int value = 0;
        session << sql, Poco::Data::Keywords::into(value), Poco::Data::Keywords::now;
        return value;
    }

    // The rows of a query as texts joined by "|" (NULL as "<NULL>").
    std::vector<std::string> queryRows(const std::string& sql)
    {
        Poco::Data::RecordSet records(session, sql);
        std::vector<std::string> rows;
        for (std::size_t row = 0; row < records.rowCount(); ++row) {
            std::string text;
            for (std::size_t column = 0; column < records.columnCount(); ++column) {
                text += column ? "|" : "";
                text += records.isNull(column, row) ? std::string("<NULL>")
                                                    : records.value(column, row).convert<std::string>();
            }
            rows.push_back(text);
        }
        return rows;
    }

    Poco::Data::Session session;
};

// A test on a database with the plan stores' tables.
class PlanStoreTest : public EmptyDatabaseTest {
protected:
    void SetUp() override { ASSERT_TRUE(createPlanTables(session)); }

    // A live plan stored under `name`.
    zarv::data::BackupPlan addPlan(const std::string& name)
    {
        zarv::data::BackupPlan plan;
        plan.name = name;
        plan.replicationCntDesired = 2;
        plan.maxFileSize = 100;
        zarv::data::BackupPlanStore store(&session);
        EXPECT_TRUE(store.addBackupPlan(plan)) << store.getLastError();
        return plan;
    }

    std::string keyValue(const std::string& key)
    {
        std::string value;
        zarv::data::KeyValueStore(&session).getValue(key, value, "<absent>");
        return value;
    }
};

} // namespace zarv::test
