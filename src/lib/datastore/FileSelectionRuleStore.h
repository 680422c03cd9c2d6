#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

class BackupPlan;

// A path rule that includes or excludes files for one plan.
class FileSelectionRule {
public:
    Poco::Int32 ID = 0;
    std::string backupPlanGUID;
    bool isExclude = false;
    std::string rule;
    bool valid = false; // set when filled from a row

    bool isValid() const { return valid; }
};

// The table FileSelectionRule. Rules are never removed: a deleted rule, and
// the former text of a changed one, stay as tombstones (isDeleted = 1). A
// rule text is unique within a plan over live rules and tombstones together.
class FileSelectionRuleStore : public BaseStore {
public:
    explicit FileSelectionRuleStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Live rules, appended.
    bool getAllFileSelectionRules(std::vector<FileSelectionRule>& rules);
    bool getFileSelectionRules(const std::string& backupPlanGUID, std::vector<FileSelectionRule>& rules);
    // Finds tombstones too; `out` stays as it was when there is no row.
    bool getFileSelectionRule(const std::string& backupPlanGUID, Poco::Int32 ID, FileSelectionRule& out);

    // The writes that take a record refuse one that was not read from the
    // table (false, last error untouched).

    // Stores the rule for the plan, replacing a row of the same text (live or
    // tombstone), and reads the new row back into `rule`.
    bool addFileSelectionRule(const BackupPlan& plan, FileSelectionRule& rule);
    // Changes text and mode, keeping the former text as a tombstone.
    bool updateFileSelectionRule(const FileSelectionRule& rule);
    bool deleteFileSelectionRule(const FileSelectionRule& rule);
    // Part of a plan's deletion: every rule of the plan becomes a tombstone.
    bool deleteFileSelectionRulesForPlan(const BackupPlan& plan);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::FileSelectionRule> {
public:
    static std::size_t size() { return 4; }
    static void prepare(std::size_t pos, const zarv::data::FileSelectionRule& rule, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::FileSelectionRule& rule,
                        const zarv::data::FileSelectionRule& defaultRule, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
