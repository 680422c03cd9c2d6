/*
 * Keeps backup plans in one SQLite table where deleting only sets isDeleted, so a deleted plan can
 * still be read. Plan reads append a condition to one shared SELECT, and the TypeHandler at the
 * end turns the rows into objects. Adding, updating and deleting a plan run in a transaction and
 * finish with markDatabaseDirty; calls that only write a change flag do not mark it. The flags
 * repCountChanged and storageDestinationsChanged note changes still to be dealt with: they are
 * queried here and reset by separate calls.
 */
#include "datastore/BackupPlanStore.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/StoreOperation.h"
#include "utils/Identifiers.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// The SELECT, the INSERT and the TypeHandler for BackupPlan all rely on this order of ten columns.
// isDeleted and the two change flags are left out, so a new row takes their defaults: not deleted,
// and both flags set.
const std::string kBackupPlanColumns =
    "backupPlanGUID, name, replicationCntDesired, maxFileSize, fileTypeExcludeMode, versionPolicyType, "
    "versionPolicyParams, sharingPolicy, sharingPassword, favorite";

// Compares the ten stored columns. The valid flag is left out, so a plan read from the table can
// equal one filled in by hand.
bool BackupPlan::operator==(const BackupPlan& other) const
{
    return backupPlanGUID == other.backupPlanGUID && name == other.name &&
           replicationCntDesired == other.replicationCntDesired && maxFileSize == other.maxFileSize &&
           fileTypeExcludeMode == other.fileTypeExcludeMode && versionPolicyType == other.versionPolicyType &&
           versionPolicyParams == other.versionPolicyParams && sharingPolicy == other.sharingPolicy &&
           sharingPassword == other.sharingPassword && favorite == other.favorite;
}

namespace {

const std::string kTable = "BackupPlan";
// Ends in WHERE, so a condition must always be appended. It is built from kBackupPlanColumns and
// has to stay below it.
const std::string kSelectPlans = "SELECT " + kBackupPlanColumns + " FROM BackupPlan WHERE ";
const Poco::Int32 kSharedPolicy = BackupPlan::kSharedWithPool;

// The store has one table at version 5; a new database runs version 1 and
// every step after it.
const char* const kCreateVersion1 =
    "CREATE TABLE BackupPlan (backupPlanGUID TEXT NOT NULL, name TEXT NOT NULL, replicationCntDesired INT NOT "
    "NULL, maxFileSize INT NOT NULL, fileTypeExcludeMode INT DEFAULT 1 NOT NULL, versionPolicyType INT DEFAULT 4 "
    "NOT NULL,versionPolicyParams TEXT DEFAULT '',sharingPolicy INT NOT NULL, sharingPassword TEXT, isDeleted INT "
    "DEFAULT 0 NOT NULL,UNIQUE(backupPlanGUID), UNIQUE(name))";

// Version 5 rebuilds the table without UNIQUE(name), so that a new plan may
// take the name of a deleted one.
const char* const kRebuildVersion5[] = {
    "ALTER TABLE BackupPlan RENAME TO BackupPlanOld",
    "CREATE TABLE BackupPlan (backupPlanGUID TEXT NOT NULL, name TEXT NOT NULL, replicationCntDesired INT NOT "
    "NULL, maxFileSize INT NOT NULL, fileTypeExcludeMode INT DEFAULT 1 NOT NULL, versionPolicyType INT DEFAULT 4 "
    "NOT NULL,versionPolicyParams TEXT DEFAULT '',sharingPolicy INT NOT NULL, sharingPassword TEXT, isDeleted INT "
    "DEFAULT 0 NOT NULL,favorite INT DEFAULT 0 NOT NULL,repCountChanged INT DEFAULT 1 NOT "
    "NULL,storageDestinationsChanged  INT DEFAULT 1 NOT NULL,UNIQUE(backupPlanGUID))",
    "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, fileTypeExcludeMode, "
    "versionPolicyType, versionPolicyParams, sharingPolicy, sharingPassword, isDeleted, favorite, repCountChanged, "
    "storageDestinationsChanged) SELECT backupPlanGUID, name, replicationCntDesired, maxFileSize, "
    "fileTypeExcludeMode, versionPolicyType, versionPolicyParams, sharingPolicy, sharingPassword, isDeleted, "
    "favorite, repCountChanged, storageDestinationsChanged FROM BackupPlanOld",
    "DROP TABLE BackupPlanOld",
};

// Runs one cascade step on a store of its own; its failure becomes ours.
template <class Store, class Step>
bool cascade(BaseStore& owner, Poco::Data::Session& session, Step step)
{
    // The store works on the owner's session, so its statements belong to the transaction the
    // owner has open.
    Store store(&session);
    if (step(store))
        return true;
    // The error must be copied now, as the temporary store is gone once this function returns.
    owner.copyLastError(store);
    return false;
}

} // namespace

BackupPlanStore::BackupPlanStore(Poco::Data::Session* session) : BaseStore(session) {}

void BackupPlanStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int BackupPlanStore::getLatestVersion(const std::string&) { return 5; }

// Creates the oldest layout on purpose. Columns such as favorite come from the upgrade steps,
// which would fail on a duplicate column if they were already here.
void BackupPlanStore::createSchema(const std::string&) { session() << kCreateVersion1, now; }

void BackupPlanStore::upgradeSchema(const std::string&, int version)
{
    // Each case takes the table from the version before it to this one. Databases may stand at any
    // of these steps, so a new change needs a new case and a higher getLatestVersion, not an edit
    // to an old case.
    switch (version) {
    case 2:
        session() << "ALTER TABLE BackupPlan ADD COLUMN favorite INT DEFAULT 0 NOT NULL", now;
        break;
    case 3: // byte limits become megabytes
        // Integer division drops the remainder: 10485760 becomes 10, 1500000 becomes 1, and a
        // limit below one megabyte becomes 0. Running the step twice would divide again.
        session() << "UPDATE BackupPlan set maxFileSize = maxFileSize/(1024*1024)", now;
        break;
    case 4:
        // The default of 1 makes plans that already exist count as changed, for this flag and the
        // next.
        session() << "ALTER TABLE BackupPlan ADD COLUMN repCountChanged INT DEFAULT 1 NOT NULL", now;
        session() << "ALTER TABLE BackupPlan ADD COLUMN storageDestinationsChanged INT DEFAULT 1 NOT NULL", now;
        break;
    case 5:
        // SQLite cannot drop a UNIQUE constraint through ALTER TABLE, so the rows move to a new
        // table. The order matters: the rename frees the name for CREATE, and the old table may go
        // only after its rows were copied.
        for (const char* statement : kRebuildVersion5)
            session() << statement, now;
        break;
    // Version 1 is the work of createSchema, so it needs no step here.
    default:
        break;
    }
}

// The condition becomes part of the SQL text and nothing is bound, so it must be fixed text, as in
// the callers below, and not contain outside values.
bool BackupPlanStore::selectPlans(const std::string& condition, std::vector<BackupPlan>& plans)
{
    return runCatching(*this, [&] { appendRows(session(), kSelectPlans + condition, plans); });
}

// The condition must hold exactly one placeholder, which receives the id. As in
// BackupJobStore::getJob, a missing row is not a failure, so callers have to test isValid() on the
// result.
bool BackupPlanStore::selectPlan(const std::string& condition, const std::string& backupPlanGUID, BackupPlan& out)
{
    return runCatching(*this, [&] { selectRow(session(), kSelectPlans + condition, out, dbText(backupPlanGUID)); });
}

bool BackupPlanStore::getBackupPlan(const std::string& backupPlanGUID, BackupPlan& out)
{
    return selectPlan("backupPlanGUID = ? AND isDeleted = 0", backupPlanGUID, out);
}

// The counterpart of getBackupPlan: it finds only plans that deleteBackupPlan has marked, whose
// rows stay in the table.
bool BackupPlanStore::getDeletedBackupPlan(const std::string& backupPlanGUID, BackupPlan& out)
{
    return selectPlan("backupPlanGUID = ? AND isDeleted = 1", backupPlanGUID, out);
}

bool BackupPlanStore::getBackupPlans(std::vector<BackupPlan>& plans) { return selectPlans("isDeleted = 0", plans); }

bool BackupPlanStore::getFavoriteBackupPlans(std::vector<BackupPlan>& plans)
{
    return selectPlans("isDeleted = 0 AND favorite = 1", plans);
}

bool BackupPlanStore::getPlansWithChangedReplicationCount(std::vector<BackupPlan>& plans)
{
    // Finds plans whose flag was raised by updateBackupPlan or is still at its default of 1 since
    // they were added. updateRepCountChanged resets it.
    return selectPlans("isDeleted = 0 AND repCountChanged != 0", plans);
}

bool BackupPlanStore::getPlansWithChangedStorageDestinations(std::vector<BackupPlan>& plans)
{
    return selectPlans("isDeleted = 0 AND storageDestinationsChanged != 0", plans);
}

bool BackupPlanStore::getSharedBackupPlans(std::vector<SharedBackupPlan>& plans)
{
    return runCatching(*this, [&] {
        // The password is selected only to learn whether there is one; the result keeps a yes or
        // no, not the text.
        appendRows(session(),
                   "SELECT backupPlanGUID, name, sharingPassword FROM BackupPlan WHERE sharingPolicy = ? AND "
                   "isDeleted = 0",
                   plans, kSharedPolicy);
    });
}

bool BackupPlanStore::getBackupPlanNames(std::vector<SharedBackupPlan>& plans)
{
    return runCatching(*this, [&] {
        // NULL stands in the password's place to give the three columns the TypeHandler expects.
        // Plans from this call therefore have passwordProtected false whatever their real setting.
        appendRows(session(), "SELECT backupPlanGUID, name, NULL FROM BackupPlan WHERE isDeleted = 0", plans);
    });
}

bool BackupPlanStore::countSharedBackupPlans(int& count)
{
    return runCatching(*this, [&] {
        // Counts into a local first, so the caller's value changes only when the query succeeded.
        int rows = 0;
        session() << "SELECT COUNT(*) FROM BackupPlan WHERE sharingPolicy = ?", bind(kSharedPolicy), into(rows), now;
        count = rows;
    });
}

bool BackupPlanStore::addBackupPlan(BackupPlan& plan)
{
    // A new id replaces any the caller had set. It is assigned before the transaction, so plan
    // keeps it even when the insert fails.
    plan.backupPlanGUID = createRandomUuidString();
    return runInTransaction(*this, session(), [&] {
        // Since version 5 the table no longer enforces unique names, so this count does, among
        // plans that are not deleted. It shares the transaction with the insert so that both see
        // the same state.
        int sameName = 0;
        session() << "SELECT COUNT(*) FROM BackupPlan WHERE name = ? AND isDeleted = 0", bind(dbText(plan.name)),
            into(sameName), now;
        if (sameName > 0)
            throw Poco::Data::DataException("name '" + plan.name + "' already in use.");
        session() << "INSERT INTO BackupPlan(" + kBackupPlanColumns + ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            bind(plan), now;
        // Reading the plan back gives the caller the stored values and sets its valid flag. A
        // failed read returns false, and the new row is not kept.
        if (!getBackupPlan(plan.backupPlanGUID, plan))
            return false;
        markDatabaseDirty(session());
        return true;
    });
}

bool BackupPlanStore::updateBackupPlan(const BackupPlan& plan)
{
    return runInTransaction(*this, session(), [&] {
        // The plan's own row is excluded, otherwise saving a plan without renaming it would be
        // refused.
        int sameName = 0;
        session() << "SELECT COUNT(*) FROM BackupPlan WHERE name = ? AND isDeleted = 0 AND backupPlanGUID != ?",
            bind(dbText(plan.name)), bind(dbText(plan.backupPlanGUID)), into(sameName), now;
        if (sameName > 0)
            throw Poco::Data::DataException("cannot use name '" + plan.name +
                                            "', already in use for another backup plan");
        // Has to be read before the UPDATE overwrites the count. With a stored count of 2 and flag
        // 0, saving 3 sets the flag and saving 2 leaves it at 0; with flag 1, saving 2 keeps it at
        // 1.
        Poco::Int32 storedCount = 0;
        Poco::Int32 storedFlag = 0;
        session() << "SELECT replicationCntDesired, repCountChanged FROM BackupPlan WHERE backupPlanGUID = ?",
            bind(dbText(plan.backupPlanGUID)), into(storedCount), into(storedFlag), now;
        // A pending change is never cleared here.
        const Poco::Int32 repCountChanged =
            (storedFlag != 0 || plan.replicationCntDesired != storedCount) ? 1 : 0;
        // The bound plan fills the first ten placeholders, so the SET list must follow the order
        // of kBackupPlanColumns; the flag and the id fill the last two. isDeleted is not written,
        // so saving a deleted plan does not bring it back.
        session() << "UPDATE BackupPlan SET backupPlanGUID = ?, name = ?, replicationCntDesired = ?, maxFileSize = "
                     "?, fileTypeExcludeMode = ?, versionPolicyType = ?, versionPolicyParams = ?, sharingPolicy = "
                     "?, sharingPassword = ?, favorite = ?, repCountChanged = ? WHERE backupPlanGUID = ?",
            bind(plan), bind(repCountChanged), bind(dbText(plan.backupPlanGUID)), now;
        markDatabaseDirty(session());
    });
}

bool BackupPlanStore::deleteBackupPlan(const BackupPlan& plan)
{
    // The exception is thrown inside runCatching so that this refusal is reported like any other
    // failed call, with false and an error, instead of escaping to the caller.
    if (!plan.isValid())
        return runCatching(*this, [] { throw Poco::Data::DataException("Invalid backup plan"); });
    return runInTransaction(*this, session(), [&] {
        // The row is only marked. Its name becomes free for another plan, because the name checks
        // count only rows with isDeleted = 0.
        session() << "UPDATE BackupPlan SET isDeleted = 1 WHERE backupPlanGUID = ?",
            bind(dbText(plan.backupPlanGUID)), now;
        // The destinations, file rules, file type rules and schedule entries go with the plan. The
        // chain stops at the first step that fails, and that step's error has by then been copied
        // into this store.
        const bool cascaded =
            cascade<StorageDestinationStore>(*this, session(),
                                             [&](StorageDestinationStore& s) { return s.removeDestinationsForPlan(plan); }) &&
            cascade<FileSelectionRuleStore>(*this, session(),
                                            [&](FileSelectionRuleStore& s) { return s.deleteFileSelectionRulesForPlan(plan); }) &&
            cascade<FileTypeSelectionRuleStore>(
                *this, session(), [&](FileTypeSelectionRuleStore& s) { return s.deleteFileTypeSelectionRulesForPlan(plan); }) &&
            cascade<ScheduleEntryStore>(*this, session(),
                                        [&](ScheduleEntryStore& s) { return s.deleteScheduleEntriesForPlan(plan); });
        // Returning false abandons the whole transaction, including the isDeleted mark, so a plan
        // is not left half deleted.
        if (!cascaded)
            return false;
        markDatabaseDirty(session());
        return true;
    });
}

// Expects the plan as it was when its replication count was dealt with. If the stored count is
// still the same, the flag is cleared. If it was changed meanwhile, say from 2 to 3 while plan
// holds 2, the flag is set and the newer change stays pending.
bool BackupPlanStore::updateRepCountChanged(const BackupPlan& plan)
{
    return runInTransaction(*this, session(), [&] {
        Poco::Int32 storedCount = 0;
        session() << "SELECT replicationCntDesired FROM BackupPlan WHERE backupPlanGUID = ?",
            bind(dbText(plan.backupPlanGUID)), into(storedCount), now;
        const Poco::Int32 changed = storedCount != plan.replicationCntDesired ? 1 : 0;
        session() << "UPDATE BackupPlan SET repCountChanged = ? WHERE backupPlanGUID = ?", bind(changed),
            bind(dbText(plan.backupPlanGUID)), now;
    });
}

bool BackupPlanStore::writeStorageDestinationsChanged(const std::string& backupPlanGUID, int flag)
{
    return runInTransaction(*this, session(), [&] {
        // Copied into the fixed-width type the other bound integers here use.
        const Poco::Int32 value = flag;
        session() << "UPDATE BackupPlan SET storageDestinationsChanged = ? WHERE backupPlanGUID = ?", bind(value),
            bind(dbText(backupPlanGUID)), now;
    });
}

bool BackupPlanStore::markStorageDestinationsChanged(const std::string& backupPlanGUID)
{
    return writeStorageDestinationsChanged(backupPlanGUID, 1);
}

// Clears without looking at the current destinations. Where they may have changed since they were
// read, clearStorageDestinationsChangedIfStill is the call that checks.
bool BackupPlanStore::clearStorageDestinationsChanged(const std::string& backupPlanGUID)
{
    return writeStorageDestinationsChanged(backupPlanGUID, 0);
}

// Clears the flag only if the plan's destinations are still the ones in sentNodes. The comparison
// and the write share one transaction, so a change to the destinations cannot slip in between
// them.
bool BackupPlanStore::clearStorageDestinationsChangedIfStill(const std::string& backupPlanGUID,
                                                             const std::vector<std::string>& sentNodes)
{
    return runInTransaction(*this, session(), [&] {
        StorageDestinationStore destinationStore(&session());
        std::vector<StorageDestination> destinations;
        if (!destinationStore.getDestinationsForPlan(backupPlanGUID, destinations)) {
            // The destinations were read through another store, so its error has to be carried
            // over for the caller to find it here.
            copyLastError(destinationStore);
            return false;
        }
        std::vector<std::string> nodes;
        for (const StorageDestination& destination : destinations)
            nodes.push_back(destination.storageNodeGUID);
        // The vectors are compared in order, so sentNodes must list the nodes as
        // getDestinationsForPlan returns them: A, B against B, A counts as changed. A difference
        // is no failure: the result is true and the flag stays set.
        return nodes != sentNodes || writeStorageDestinationsChanged(backupPlanGUID, 0);
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::BackupPlan;
using zarv::data::SharedBackupPlan;

// Writes the ten values in the order of kBackupPlanColumns, which both the INSERT and the UPDATE
// depend on. The enum is first turned into an integer that can be bound.
void TypeHandler<BackupPlan>::bind(std::size_t pos, const BackupPlan& plan, AbstractBinder::Ptr binder,
                                   AbstractBinder::Direction dir)
{
    const Poco::Int32 sharingPolicy = plan.sharingPolicy;
    zarv::data::ColumnWriter(pos, binder, dir)
        << plan.backupPlanGUID << plan.name << plan.replicationCntDesired << plan.maxFileSize
        << plan.fileTypeExcludeMode << plan.versionPolicyType << plan.versionPolicyParams << sharingPolicy
        << plan.sharingPassword << plan.favorite;
}

// Must list the same columns, in the same order and with the same types, as bind and extract.
void TypeHandler<BackupPlan>::prepare(std::size_t pos, const BackupPlan& plan, AbstractPreparator::Ptr preparator)
{
    const Poco::Int32 sharingPolicy = plan.sharingPolicy;
    zarv::data::ColumnPreparer(pos, preparator)
        << plan.backupPlanGUID << plan.name << plan.replicationCntDesired << plan.maxFileSize
        << plan.fileTypeExcludeMode << plan.versionPolicyType << plan.versionPolicyParams << sharingPolicy
        << plan.sharingPassword << plan.favorite;
}

void TypeHandler<BackupPlan>::extract(std::size_t pos, BackupPlan& plan, const BackupPlan&,
                                      AbstractExtractor::Ptr extractor)
{
    // A NULL column keeps the value of a newly constructed plan.
    const BackupPlan fresh;
    // The column is read into an integer and cast back below, starting from the default policy.
    Poco::Int32 sharingPolicy = fresh.sharingPolicy;
    zarv::data::ColumnReader(pos, extractor)
        .read(plan.backupPlanGUID, fresh.backupPlanGUID)
        .read(plan.name, fresh.name)
        .read(plan.replicationCntDesired, fresh.replicationCntDesired)
        .read(plan.maxFileSize, fresh.maxFileSize)
        .read(plan.fileTypeExcludeMode, fresh.fileTypeExcludeMode)
        .read(plan.versionPolicyType, fresh.versionPolicyType)
        .read(plan.versionPolicyParams, fresh.versionPolicyParams)
        .read(sharingPolicy, static_cast<Poco::Int32>(fresh.sharingPolicy))
        .read(plan.sharingPassword, fresh.sharingPassword)
        .read(plan.favorite, fresh.favorite);
    plan.sharingPolicy = static_cast<BackupPlan::SharingPolicy>(sharingPolicy);
    // Set for each row read, which lets isValid() tell a found plan from an object that was never
    // filled. deleteBackupPlan refuses plans without it.
    plan.valid = true;
}

void TypeHandler<SharedBackupPlan>::prepare(std::size_t pos, const SharedBackupPlan& plan,
                                            AbstractPreparator::Ptr preparator)
{
    // SharedBackupPlan has no password text to offer, so an empty string describes the type of the
    // third column.
    const std::string password;
    zarv::data::ColumnPreparer(pos, preparator) << plan.backupPlanGUID << plan.name << password;
}

void TypeHandler<SharedBackupPlan>::extract(std::size_t pos, SharedBackupPlan& plan, const SharedBackupPlan&,
                                            AbstractExtractor::Ptr extractor)
{
    const SharedBackupPlan fresh;
    std::string password;
    zarv::data::ColumnReader(pos, extractor)
        .read(plan.backupPlanGUID, fresh.backupPlanGUID)
        .read(plan.name, fresh.name)
        .read(password, std::string());
    // The password text ends with this function; only its presence is kept. A NULL column is read
    // as an empty string, so NULL and empty both mean not protected.
    plan.passwordProtected = !password.empty();
    plan.valid = true;
}

} // namespace Poco::Data
