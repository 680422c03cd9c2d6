/*
 * Stores which storage nodes each backup plan sends to, as pairs of GUIDs. Adding or removing a
 * single pair goes through changeDestinations, which also flags the plan; the bulk removals delete
 * rows directly. The table is created in its wide first layout and narrowed to the two key columns
 * by upgradeSchema. The inserts here fill only those two columns, so they depend on that upgrade
 * having run.
 */
#include "datastore/StorageDestinationStore.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {
const std::string kTable = "StorageDestination";
}

StorageDestinationStore::StorageDestinationStore(Poco::Data::Session* session) : BaseStore(session) {}

void StorageDestinationStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int StorageDestinationStore::getLatestVersion(const std::string&) { return 2; }

// The version 1 layout. Its further NOT NULL columns have no defaults, so an insert of just the
// two GUIDs fails until upgradeSchema has rebuilt the table.
void StorageDestinationStore::createSchema(const std::string&)
{
    session() << "CREATE TABLE StorageDestination (ID INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                 "backupPlanGUID TEXT NOT NULL, storageNodeGUID TEXT NOT NULL, usageType INT NOT NULL, "
                 "guaranteeCopy INT NOT NULL, pctAllocated REAL NOT NULL, pctUsed REAL NOT NULL, GBAllocated INT "
                 "NOT NULL, GBUsed INT NOT NULL, UNIQUE(backupPlanGUID, storageNodeGUID), FOREIGN "
                 "KEY(backupPlanGUID) REFERENCES BackupPlan(backupPlanGUID))",
        now;
}

void StorageDestinationStore::upgradeSchema(const std::string&, int version)
{
    // Step 2 is the only one with work to do; any other version number leaves the table alone.
    if (version != 2)
        return;
    // Version 2 keeps only the two key columns, and every pair.
    std::vector<StorageDestination> pairs;
    // The pairs have to be in memory before the DROP, since the new table takes the old one's name
    // and is filled from this vector. An exception from any of these statements passes to the
    // caller.
    session() << "SELECT backupPlanGUID, storageNodeGUID FROM StorageDestination", into(pairs), now;
    session() << "DROP TABLE IF EXISTS StorageDestination", now;
    session() << "CREATE TABLE IF NOT EXISTS StorageDestination (backupPlanGUID TEXT NOT NULL, storageNodeGUID "
                 "TEXT NOT NULL, UNIQUE(backupPlanGUID, storageNodeGUID), FOREIGN KEY(backupPlanGUID) REFERENCES "
                 "BackupPlan(backupPlanGUID))",
        now;
    // Poco refuses to bind an empty container, so a table without rows skips the insert.
    if (!pairs.empty())
        session() << "INSERT INTO StorageDestination (backupPlanGUID, storageNodeGUID) VALUES (?, ?)", use(pairs),
            now;
}

bool StorageDestinationStore::getStorageNodeGUIDs(std::vector<std::string>& storageNodeGUIDs)
{
    return runCatching(*this, [&] {
        // DISTINCT works within this query only: a node already in the caller's vector is appended
        // again.
        appendRows(session(), "SELECT DISTINCT storageNodeGUID FROM StorageDestination", storageNodeGUIDs);
    });
}

bool StorageDestinationStore::getDestinationsForPlan(const std::string& backupPlanGUID,
                                                     std::vector<StorageDestination>& destinations)
{
    return runCatching(*this, [&] {
        appendRows(session(),
                   "SELECT backupPlanGUID, storageNodeGUID FROM StorageDestination WHERE backupPlanGUID = ?",
                   destinations, dbText(backupPlanGUID));
    });
}

// The statement needs exactly two placeholders, the plan first and the node second, because the
// values are bound in that order.
bool StorageDestinationStore::changeDestinations(const std::string& sql, const std::string& backupPlanGUID,
                                                 const std::string& storageNodeGUID)
{
    return runInTransaction(*this, session(), [&] {
        // If this throws, as an insert of an existing pair does, the flag call below is skipped
        // and nothing is committed.
        session() << sql, bind(dbText(backupPlanGUID)), bind(dbText(storageNodeGUID)), now;
        // Joins this transaction; a flag that cannot be set does not fail the change.
        BackupPlanStore(&session()).markStorageDestinationsChanged(backupPlanGUID);
    });
}

bool StorageDestinationStore::addDestination(const StorageDestination& destination)
{
    return changeDestinations("INSERT INTO StorageDestination (backupPlanGUID, storageNodeGUID) VALUES (?, ?)",
                              destination.backupPlanGUID, destination.storageNodeGUID);
}

bool StorageDestinationStore::removeDestination(const std::string& backupPlanGUID,
                                                const std::string& storageNodeGUID)
{
    // A DELETE that matches no row is no error in SQL, so removing an unknown pair still reaches
    // the flag call and returns true.
    return changeDestinations("DELETE FROM StorageDestination WHERE backupPlanGUID = ? AND storageNodeGUID = ?",
                              backupPlanGUID, storageNodeGUID);
}

// The rows can belong to many plans, while changeDestinations handles one plan at a time, so this
// delete runs on its own.
bool StorageDestinationStore::removeDestinationsForNode(const std::string& storageNodeGUID)
{
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM StorageDestination WHERE storageNodeGUID = ?", bind(dbText(storageNodeGUID)), now;
    });
}

// The rows refer to BackupPlan through a foreign key, so where SQLite enforces it they have to go
// before the plan's own row.
bool StorageDestinationStore::removeDestinationsForPlan(const BackupPlan& plan)
{
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM StorageDestination WHERE backupPlanGUID = ?", bind(dbText(plan.backupPlanGUID)),
            now;
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::StorageDestination;

// Plan, then node: the same order as in the column lists of the inserts and selects above,
// including those of the upgrade. A new column has to be added to all three handlers and to
// size().
void TypeHandler<StorageDestination>::bind(std::size_t pos, const StorageDestination& destination,
                                           AbstractBinder::Ptr binder, AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << destination.backupPlanGUID << destination.storageNodeGUID;
}

void TypeHandler<StorageDestination>::prepare(std::size_t pos, const StorageDestination& destination,
                                              AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << destination.backupPlanGUID << destination.storageNodeGUID;
}

void TypeHandler<StorageDestination>::extract(std::size_t pos, StorageDestination& destination,
                                              const StorageDestination&, AbstractExtractor::Ptr extractor)
{
    // The defaults come from a newly made record, and the one Poco passes in is ignored.
    const StorageDestination fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(destination.backupPlanGUID, fresh.backupPlanGUID)
        .read(destination.storageNodeGUID, fresh.storageNodeGUID);
}

} // namespace Poco::Data
