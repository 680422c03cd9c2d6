/*
 * Keeps the file types that backup plans select, one row per plan and type, in a single table.
 * Reads share one SELECT whose rows become objects through TypeHandler::extract, and saving sends
 * an object back through TypeHandler::bind. The column list and the handler must therefore agree
 * on the order of the four columns. Deletions run through the transaction helper, while a save is
 * a single statement without it.
 */
#include "datastore/FileTypeSelectionRuleStore.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Defined above kSelectRules, which is built from it: within a file, such constants are
// initialized in the order of their definition.
const std::string kFileTypeSelectionRuleColumns = "backupPlanGUID, fileTypeID, versionPolicyType, versionPolicyParams";

namespace {
const std::string kTable = "FileTypeSelectionRule";
const std::string kSelectRules = "SELECT " + kFileTypeSelectionRuleColumns + " FROM FileTypeSelectionRule";
} // namespace

FileTypeSelectionRuleStore::FileTypeSelectionRuleStore(Poco::Data::Session* session) : BaseStore(session) {}

void FileTypeSelectionRuleStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int FileTypeSelectionRuleStore::getLatestVersion(const std::string&) { return 1; }

void FileTypeSelectionRuleStore::createSchema(const std::string&)
{
    // The UNIQUE pair is what lets saveFileTypeSelectionRule overwrite: INSERT OR REPLACE needs a
    // conflicting key to find the old row. SQLite checks the foreign keys only while their
    // enforcement is switched on for the connection.
    session() << "CREATE TABLE IF NOT EXISTS FileTypeSelectionRule (backupPlanGUID TEXT NOT NULL, fileTypeID INT NOT "
                 "NULL, versionPolicyType INT DEFAULT 0 NOT NULL,versionPolicyParams TEXT DEFAULT '' NOT "
                 "NULL,UNIQUE(backupPlanGUID, fileTypeID), FOREIGN KEY(backupPlanGUID) REFERENCES "
                 "BackupPlan(backupPlanGUID), FOREIGN KEY(fileTypeID) REFERENCES FileType(ID) )",
        now;
}

void FileTypeSelectionRuleStore::upgradeSchema(const std::string&, int) {}

bool FileTypeSelectionRuleStore::getFileTypeSelectionRules(std::vector<FileTypeSelectionRule>& rules)
{
    return runCatching(*this, [&] { appendRows(session(), kSelectRules, rules); });
}

bool FileTypeSelectionRuleStore::getFileTypeSelectionRule(const std::string& backupPlanGUID, Poco::Int32 fileTypeID,
                                                          FileTypeSelectionRule& out)
{
    return runCatching(*this, [&] {
        // The result of selectRow is dropped, so a missing row is no failure. The caller has to
        // look at out.isValid(), which tells the truth only if `out` was not already valid before
        // the call.
        selectRow(session(), kSelectRules + " WHERE backupPlanGUID = ? AND fileTypeID = ?", out,
                  dbText(backupPlanGUID), fileTypeID);
    });
}

bool FileTypeSelectionRuleStore::saveFileTypeSelectionRule(const FileTypeSelectionRule& rule)
{
    // An empty versionPolicyParams binds as NULL; OR REPLACE stores the
    // column's default '' in its place.
    return runCatching(*this, [&] {
        session() << "INSERT OR REPLACE INTO FileTypeSelectionRule(" + kFileTypeSelectionRuleColumns +
                         ") VALUES (?,?,?,?)",
            bind(rule), now;
    });
}

bool FileTypeSelectionRuleStore::deleteFileTypeSelectionRule(const FileTypeSelectionRule& rule)
{
    // Matches by key alone; the policy fields of `rule` play no part. Deleting a rule that is not
    // there changes no row and still succeeds.
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM FileTypeSelectionRule WHERE backupPlanGUID = ? AND fileTypeID = ?",
            bind(dbText(rule.backupPlanGUID)), bind(rule.fileTypeID), now;
    });
}

bool FileTypeSelectionRuleStore::deleteFileTypeSelectionRulesForPlan(const BackupPlan& plan)
{
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM FileTypeSelectionRule WHERE backupPlanGUID = ?", bind(dbText(plan.backupPlanGUID)),
            now;
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::FileTypeSelectionRule;

// Fills four placeholders from `pos` on, in the order of kFileTypeSelectionRuleColumns. A new
// column has to be added there, in all three handler methods and in size().
void TypeHandler<FileTypeSelectionRule>::bind(std::size_t pos, const FileTypeSelectionRule& rule,
                                              AbstractBinder::Ptr binder, AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir)
        << rule.backupPlanGUID << rule.fileTypeID << rule.versionPolicyType << rule.versionPolicyParams;
}

void TypeHandler<FileTypeSelectionRule>::prepare(std::size_t pos, const FileTypeSelectionRule& rule,
                                                 AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator)
        << rule.backupPlanGUID << rule.fileTypeID << rule.versionPolicyType << rule.versionPolicyParams;
}

void TypeHandler<FileTypeSelectionRule>::extract(std::size_t pos, FileTypeSelectionRule& rule,
                                                 const FileTypeSelectionRule&, AbstractExtractor::Ptr extractor)
{
    // Supplies the defaults for the reads below in place of the one the framework passes, which is
    // ignored.
    const FileTypeSelectionRule fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(rule.backupPlanGUID, fresh.backupPlanGUID)
        .read(rule.fileTypeID, fresh.fileTypeID)
        .read(rule.versionPolicyType, fresh.versionPolicyType)
        .read(rule.versionPolicyParams, fresh.versionPolicyParams);
    rule.valid = true;
}

} // namespace Poco::Data
