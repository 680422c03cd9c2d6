/*
 * Stores the include and exclude rules of a backup plan in a table where deleting a rule flags its
 * row instead of removing it. The flagged rows, called tombstones, are hidden from the two list
 * reads but still occupy their plan and rule text under the UNIQUE constraint, so adding and
 * renaming have to deal with them. Changes run inside runInTransaction, and rows become records
 * through the TypeHandler at the end, which also marks them valid. Updating or deleting a single
 * rule requires such a valid record.
 */
#include "datastore/FileSelectionRuleStore.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {
const std::string kTable = "FileSelectionRule";
// The column order must match prepare and extract below, which go by position. isDeleted is not
// selected, so a record cannot tell whether its row is a tombstone.
const std::string kSelectRules = "SELECT ID,backupPlanGUID, isExclude, rule FROM FileSelectionRule ";
} // namespace

FileSelectionRuleStore::FileSelectionRuleStore(Poco::Data::Session* session) : BaseStore(session) {}

void FileSelectionRuleStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int FileSelectionRuleStore::getLatestVersion(const std::string&) { return 2; }

// This table has no isDeleted column, which the queries below use, so a new table needs upgrade
// step 2 as well.
void FileSelectionRuleStore::createSchema(const std::string&)
{
    session() << "CREATE TABLE FileSelectionRule (ID INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                 "backupPlanGUID TEXT NOT NULL, isExclude INT NOT NULL, rule TEXT NOT NULL, UNIQUE(backupPlanGUID, "
                 "rule), FOREIGN KEY(backupPlanGUID) REFERENCES BackupPlan(backupPlanGUID) )",
        now;
}

void FileSelectionRuleStore::upgradeSchema(const std::string&, int version)
{
    // The default of 0 keeps rules that were stored before the column existed live.
    if (version == 2)
        session() << "alter table FileSelectionRule add column isDeleted int not null default 0", now;
}

bool FileSelectionRuleStore::getAllFileSelectionRules(std::vector<FileSelectionRule>& rules)
{
    return runCatching(*this, [&] { appendRows(session(), kSelectRules + "where isDeleted = 0", rules); });
}

bool FileSelectionRuleStore::getFileSelectionRules(const std::string& backupPlanGUID,
                                                   std::vector<FileSelectionRule>& rules)
{
    return runCatching(*this, [&] {
        appendRows(session(), kSelectRules + "WHERE backupPlanGUID = ? and isDeleted = 0", rules,
                   dbText(backupPlanGUID));
    });
}

// Unlike the list reads, this also finds tombstones, since it does not test isDeleted.
bool FileSelectionRuleStore::getFileSelectionRule(const std::string& backupPlanGUID, Poco::Int32 ID,
                                                  FileSelectionRule& out)
{
    return runCatching(*this, [&] {
        selectRow(session(), kSelectRules + "WHERE backupPlanGUID = ? and ID = ?", out, dbText(backupPlanGUID), ID);
    });
}

bool FileSelectionRuleStore::addFileSelectionRule(const BackupPlan& plan, FileSelectionRule& rule)
{
    if (!plan.isValid())
        return false;
    return runInTransaction(*this, session(), [&] {
        // Adding a text the plan already has, live or tombstone, replaces that row under a new ID.
        // If a deleted rule had ID 5, adding it again gives a live row with a higher ID, and ID 5
        // no longer exists.
        session() << "INSERT OR REPLACE INTO FileSelectionRule(backupPlanGUID, isExclude, rule, isDeleted) VALUES "
                     "(?, ?, ?, 0)",
            bind(dbText(plan.backupPlanGUID)), bind(rule.isExclude), bind(dbText(rule.rule)), now;
        Poco::Int32 newID = 0;
        // Must directly follow the insert on the same session, because another insert there would
        // change the result.
        session() << "SELECT last_insert_rowid()", into(newID), now;
        return getFileSelectionRule(plan.backupPlanGUID, newID, rule);
    });
}

bool FileSelectionRuleStore::updateFileSelectionRule(const FileSelectionRule& rule)
{
    if (!rule.isValid())
        return false;
    return runInTransaction(*this, session(), [&] {
        FileSelectionRule old;
        if (!getFileSelectionRule(rule.backupPlanGUID, rule.ID, old))
            return false;
        // A tombstone that carries the new text would collide with the renamed
        // rule. The rule's own row is never one of them: an update of a
        // tombstone's mode keeps that tombstone.
        session() << "DELETE from FileSelectionRule where backupPlanGUID = ? and rule = ? and isDeleted=1 and ID != ?",
            bind(dbText(rule.backupPlanGUID)), bind(dbText(rule.rule)), bind(rule.ID), now;
        // If another live rule of the plan already has the new text, UNIQUE makes this statement
        // fail.
        session() << "UPDATE FileSelectionRule SET isExclude = ?, rule = ? WHERE ID = ? AND backupPlanGUID = ?",
            bind(rule.isExclude), bind(dbText(rule.rule)), bind(rule.ID), bind(dbText(rule.backupPlanGUID)), now;
        // Renaming rule 7 from "a" to "b" leaves row 7 with "b" and adds a tombstone for "a";
        // changing just the mode adds none. This must come after the UPDATE, because until then
        // row 7 still holds "a" and the insert would be ignored.
        if (old.isValid() && old.rule != rule.rule) {
            session() << "INSERT OR IGNORE INTO FileSelectionRule (backupPlanGUID, isExclude, rule, isDeleted) "
                         "VALUES (?, ?, ?, 1) ",
                bind(dbText(rule.backupPlanGUID)), bind(old.isExclude), bind(dbText(old.rule)), now;
        }
        return true;
    });
}

bool FileSelectionRuleStore::deleteFileSelectionRule(const FileSelectionRule& rule)
{
    if (!rule.isValid())
        return false;
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE FileSelectionRule SET isDeleted = 1 WHERE backupPlanGUID = ? AND ID = ?",
            bind(dbText(rule.backupPlanGUID)), bind(rule.ID), now;
    });
}

bool FileSelectionRuleStore::deleteFileSelectionRulesForPlan(const BackupPlan& plan)
{
    // Needs no valid plan record, just its GUID, and succeeds in SQL even when no row matches.
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE FileSelectionRule SET isDeleted = 1 WHERE backupPlanGUID = ?",
            bind(dbText(plan.backupPlanGUID)), now;
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::FileSelectionRule;

void TypeHandler<FileSelectionRule>::prepare(std::size_t pos, const FileSelectionRule& rule,
                                             AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << rule.ID << rule.backupPlanGUID << rule.isExclude << rule.rule;
}

void TypeHandler<FileSelectionRule>::extract(std::size_t pos, FileSelectionRule& rule, const FileSelectionRule&,
                                             AbstractExtractor::Ptr extractor)
{
    const FileSelectionRule fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(rule.ID, fresh.ID)
        .read(rule.backupPlanGUID, fresh.backupPlanGUID)
        .read(rule.isExclude, fresh.isExclude)
        .read(rule.rule, fresh.rule);
    // Set once a row has been read, which is how updateFileSelectionRule tells that the old rule
    // was found.
    rule.valid = true;
}

} // namespace Poco::Data
