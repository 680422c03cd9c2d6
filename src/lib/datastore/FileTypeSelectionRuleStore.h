#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

class BackupPlan;

// A file type that a plan selects, with the plan's version policy for it.
// The key is (backupPlanGUID, fileTypeID).
class FileTypeSelectionRule {
public:
    std::string backupPlanGUID;
    Poco::Int32 fileTypeID = 0;
    Poco::Int32 versionPolicyType = 0;
    std::string versionPolicyParams;
    bool valid = false; // set when filled from a row

    bool isValid() const { return valid; }
};

// The columns of a FileTypeSelectionRule, in binding order.
extern const std::string kFileTypeSelectionRuleColumns;

// The table FileTypeSelectionRule; rules are deleted outright.
class FileTypeSelectionRuleStore : public BaseStore {
public:
    explicit FileTypeSelectionRuleStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Every rule of every plan, appended.
    bool getFileTypeSelectionRules(std::vector<FileTypeSelectionRule>& rules);
    // `out` stays as it was when there is no row.
    bool getFileTypeSelectionRule(const std::string& backupPlanGUID, Poco::Int32 fileTypeID,
                                  FileTypeSelectionRule& out);
    // Creates the rule or overwrites the plan's rule for that type; one
    // statement, joining whatever transaction is open.
    bool saveFileTypeSelectionRule(const FileTypeSelectionRule& rule);
    bool deleteFileTypeSelectionRule(const FileTypeSelectionRule& rule);
    // Part of a plan's deletion; joins the caller's transaction.
    bool deleteFileTypeSelectionRulesForPlan(const BackupPlan& plan);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::FileTypeSelectionRule> {
public:
    static std::size_t size() { return 4; }
    static void bind(std::size_t pos, const zarv::data::FileTypeSelectionRule& rule, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::FileTypeSelectionRule& rule,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::FileTypeSelectionRule& rule,
                        const zarv::data::FileTypeSelectionRule& defaultRule, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
