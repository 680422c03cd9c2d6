#pragma once

#include "datastore/FileSelectionRuleStore.h"
#include "utils/Identifiers.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>
#include <vector>

namespace zarv::vrfm {

class BackupPlan;
class FileSelectionRuleList;

// What a rule text selects: its path (trailing '/' removed, %NAME% expanded),
// the folder it covers (ending in '/') and, for a file rule, the file's name.
struct RuleTarget {
    std::string path;
    std::string folder;
    std::string fileName;

    // Whether the rule takes in the path: its own file or folder, the folder
    // holding its file, or (a folder rule) anything below its folder. Exact
    // and case-sensitive; only trailing separators are normalised.
    bool matches(const std::string& path) const;
};

// Parses a rule text. A path that cannot be examined is taken as a folder
// rule of its own path, after logging logPrefix, the failure, ": " and the text.
RuleTarget parseRuleText(const std::string& ruleText, const char* logPrefix);

// One include or exclude rule of a plan.
class FileSelectionRule {
public:
    explicit FileSelectionRule(BackupPlan* owner) : owner_(owner) {}

    void setRule(const std::string& ruleText);
    bool matches(const std::string& path) const { return target_.matches(path); }

    const std::string& path() const { return target_.path; }
    const std::string& folder() const { return target_.folder; }
    const std::string& fileName() const { return target_.fileName; }
    BackupPlan* owner() const { return owner_; }

    // The walk below one folder of a full scan: reconciles every folder the
    // rule takes in and no exclude rule matches, links and the agent's data
    // folder left out.
    void scanDir(const std::string& folder, const FileSelectionRuleList& excludes, BackupPlan& plan,
                 const VRIdentifier& identity, bool recurse) const;

private:
    BackupPlan* owner_;
    RuleTarget target_;
};

class FileSelectionRuleList {
public:
    void addRule(const std::string& ruleText, BackupPlan* owner);
    bool matchesAny(const std::string& path) const;
    void getPaths(std::vector<std::string>& paths) const;
    bool empty() const { return rules_.empty(); }
    const std::list<boost::shared_ptr<FileSelectionRule>>& rules() const { return rules_; }

    // The full scan of a plan's include rules (this list), while the run flag is set.
    void fileScan(const FileSelectionRuleList& excludes, BackupPlan& plan, const VRIdentifier& identity) const;

private:
    std::list<boost::shared_ptr<FileSelectionRule>> rules_;
};

// The lighter form of a catalog rule used to re-examine the rows of a
// modified plan.
class ParsedFileSelectionRule {
public:
    explicit ParsedFileSelectionRule(const data::FileSelectionRule& rule);

    bool matches(const std::string& path) const { return target_.matches(path); }
    const std::string& path() const { return target_.path; }
    const std::string& folder() const { return target_.folder; }
    const std::string& fileName() const { return target_.fileName; }
    const data::FileSelectionRule& row() const { return row_; }

private:
    RuleTarget target_;
    data::FileSelectionRule row_;
};

} // namespace zarv::vrfm
