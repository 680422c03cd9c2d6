#pragma once

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>
#include <vector>

namespace zarv::vrfm {

class BackupPlan;

// One file-type rule of a plan: the extensions (without '.') of one type.
class FileTypeSelectionRule {
public:
    FileTypeSelectionRule(const std::string& extensionText, int fileTypeID, BackupPlan* owner);

    // Whether the name's extension is one of the rule's, ASCII case ignored.
    bool matches(const std::string& name) const;

    int fileTypeID() const { return fileTypeID_; }
    BackupPlan* owner() const { return owner_; }
    const std::vector<std::string>& extensions() const { return extensions_; }

private:
    int fileTypeID_;
    BackupPlan* owner_;
    std::vector<std::string> extensions_;
};

class FileTypeSelectionRuleList {
public:
    // `extensionText`: the type's extensions joined by ';'.
    void addRule(const std::string& extensionText, int fileTypeID, BackupPlan* owner);
    // `whenEmpty` for an empty list; else whether some rule matches.
    bool matchesAny(const std::string& name, bool whenEmpty) const;

private:
    std::list<boost::shared_ptr<FileTypeSelectionRule>> rules_;
};

} // namespace zarv::vrfm
