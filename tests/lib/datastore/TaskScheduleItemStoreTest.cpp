/*
 * Runs TaskScheduleItemStore against a real SQLite database and checks each result twice: by what
 * the call returns and by what a later read, row count or trace line shows. The record tests share
 * the fixture's session, where the TaskScheduleItem table already exists, so they never call
 * initialize. The creation test opens a database of its own, because it needs the table to be
 * absent and its name already taken.
 */
#include "../sqliteutils/SqliteTestSupport.h"
#include "TraceCapture.h"
#include "FileCatalogFixture.h"
#include "datastore/BackupTables.h"
#include "datastore/SchemaVersion.h"
#include "datastore/TaskScheduleItemStore.h"

using namespace Poco::Data::Keywords;
using zarv::data::TaskScheduleItem;
using zarv::data::TaskScheduleItemStore;

namespace {

using TaskScheduleItemStoreTest = zarv::test::FileCatalogFixture;

TaskScheduleItem item(const std::string& name, const Poco::DateTime& lastRun) {
    TaskScheduleItem made;
    made.name = name;
    made.lastRunDateTime = lastRun;
    return made;
}

TEST_F(TaskScheduleItemStoreTest, GetRecordOfAnAbsentNameFailsAndMarksTheRecordInvalid) {
    TaskScheduleItemStore store(&session);
    TaskScheduleItem absent = item("vpmainttask", Poco::DateTime(2020, 5, 6));
    // Set beforehand so that the false expected below can only come from the failed lookup. The
    // run time, by contrast, has to survive it.
    absent.valid = true;
    EXPECT_FALSE(store.getRecord(absent));
    EXPECT_FALSE(absent.valid);
    EXPECT_EQ(Poco::DateTime(2020, 5, 6), absent.lastRunDateTime);
}

TEST_F(TaskScheduleItemStoreTest, StoredRunTimesReadBackAtWholeSeconds) {
    TaskScheduleItemStore store(&session);
    // The milliseconds are lost on the way through the table: 04:00:07.654 reads back as
    // 04:00:07.000. Code that compares a stored time with its source has to allow for that.
    ASSERT_TRUE(store.addRecord(item("vpmainttask", Poco::DateTime(2026, 12, 1, 4, 0, 7, 654))));
    TaskScheduleItem read;
    read.name = "vpmainttask";
    ASSERT_TRUE(store.getRecord(read)) << store.getLastError();
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(Poco::DateTime(2026, 12, 1, 4, 0, 7), read.lastRunDateTime);

    ASSERT_TRUE(store.updateRecord(item("vpmainttask", Poco::DateTime(2026, 12, 2, 4, 0, 0))));
    // An update that matches no row still returns true and inserts nothing, which the row count of
    // 1 below confirms. The result therefore doesn't tell a caller whether the item existed.
    ASSERT_TRUE(store.updateRecord(item("no such task", Poco::DateTime(2026, 12, 2))));
    ASSERT_TRUE(store.getRecord(read));
    EXPECT_EQ(Poco::DateTime(2026, 12, 2, 4, 0, 0), read.lastRunDateTime);
    EXPECT_EQ(1, count("TaskScheduleItem"));
}

TEST_F(TaskScheduleItemStoreTest, AddingANameTwiceFailsWithItsFailureLine) {
    zarv::test::TraceCapture log;
    TaskScheduleItemStore store(&session);
    ASSERT_TRUE(store.addRecord(item("replicatemainttask", Poco::DateTime())));
    EXPECT_FALSE(store.addRecord(item("replicatemainttask", Poco::DateTime())));
    EXPECT_FALSE(store.getLastError().empty());
    EXPECT_TRUE(log.contains("TaskScheduleItemStore::addRecord: Exception Exit."));
}

TEST_F(TaskScheduleItemStoreTest, AllRecordsAppendAndANullRunTimeKeepsThe1985Default) {
    // Written with plain SQL because an item always carries a run time, while this row needs a
    // NULL.
    session << "INSERT INTO TaskScheduleItem(name, lastrundatetime) VALUES('never run', NULL)", now;
    TaskScheduleItemStore store(&session);
    // One default item is in the list already, so a size of 2 proves that getAllRecords appends.
    // Callers who want only the stored rows must pass an empty list.
    std::list<TaskScheduleItem> items(1);
    ASSERT_TRUE(store.getAllRecords(items));
    ASSERT_EQ(2u, items.size());
    EXPECT_FALSE(items.front().isValid());
    EXPECT_EQ("never run", items.back().name);
    EXPECT_TRUE(items.back().isValid());
    EXPECT_EQ(Poco::DateTime(1985, 1, 1), items.back().lastRunDateTime);

    ASSERT_TRUE(store.removeRecord(items.back()));
    EXPECT_EQ(0, count("TaskScheduleItem"));
}

TEST_F(TaskScheduleItemStoreTest, LogMeOfANewRecord) {
    zarv::test::TraceCapture log;
    zarv::data::logTaskScheduleItems({TaskScheduleItem()});
    EXPECT_TRUE(log.contains("            name:[]"));
    EXPECT_TRUE(log.contains(" lastRunDateTime:[1985-01-01 at 00:00:00.000] (UTC time)"));
    EXPECT_TRUE(log.contains("           valid:[0]"));
    EXPECT_EQ(1u, log.count("(Local time)"));
}

// A name that SQLite cannot take for a table (here an index's) makes the
// creation fail: the table's version is not recorded and the catalog's
// creation fails with it.
TEST_F(TaskScheduleItemStoreTest, AFailedCreationIsNotRecordedAndFailsCatalogCreation) {
    // The suffix keeps this database apart from the one the fixture has already filled with
    // tables.
    Poco::Data::Session blocked(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath() + ".blocked");
    blocked << "CREATE TABLE other (x INT)", now;
    // SQLite keeps tables and indexes in one namespace, so a CREATE TABLE of this name is refused
    // with a message that mentions the index.
    blocked << "CREATE INDEX TaskScheduleItem ON other (x)", now;
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(blocked));

    TaskScheduleItemStore store(&blocked);
    EXPECT_FALSE(store.initialize());
    EXPECT_NE(std::string::npos, store.getLastError().find("index")) << store.getLastError();
    // With no version recorded the lookup gives 0, so a later start would try the creation again
    // instead of taking the table as present.
    EXPECT_EQ(0, zarv::data::getSchemaVersion("TaskScheduleItem", blocked));
    EXPECT_FALSE(zarv::data::createBackupTables(blocked));
    EXPECT_EQ(0, zarv::data::getSchemaVersion("TaskScheduleItem", blocked));
}

} // namespace
