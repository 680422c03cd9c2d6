// The full scan: the walk of every include rule's folder tree.
#include "filemonitor/BackupPlan.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/RunFlag.h"
#include "platform/DirectoryListing.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

namespace zarv::vrfm {

void FileSelectionRuleList::fileScan(const FileSelectionRuleList& excludes, BackupPlan& plan,
                                     const VRIdentifier& identity) const {
    std::vector<std::string> trees;
    for (const auto& rule : rules_)
        trees.push_back(rule->folder());
    BackupPlan::ScanBatch batch(plan, identity, std::move(trees));
    for (const auto& rule : rules_) {
        if (!isFileMonitorRunning())
            return;
        logTracef("FileSelectionRule::fileScan full scanning %s", rule->folder().c_str());
        if (plan.processFolder(rule->folder(), identity, false))
            rule->scanDir(rule->folder(), excludes, plan, identity, true);
    }
}

void FileSelectionRule::scanDir(const std::string& folder, const FileSelectionRuleList& excludes, BackupPlan& plan,
                                const VRIdentifier& identity, bool recurse) const {
    std::vector<platform::DirectoryEntry> entries;
    if (const int error = platform::listDirectory(folder, entries)) {
        if (error != EACCES)
            logTrace("scanDir: " + std::string(std::strerror(error)) + ": " + folder);
        return;
    }
    try {
        for (const auto& entry : entries) {
            if (!isFileMonitorRunning())
                return;
            if (entry.kind != platform::DirectoryEntry::Kind::Directory)
                continue; // links are neither reconciled as folders nor descended into
            std::string path;
            joinPath(path, folder, entry.name);
            if (!matches(path) || excludes.matchesAny(path) || plan.agentDataFolder().contains(path))
                continue;
            if (plan.processFolder(path, identity, false) && recurse)
                scanDir(path, excludes, plan, identity, recurse);
        }
    } catch (const Poco::Exception& e) {
        logTrace("scanDir loop: " + e.displayText() + ": " + folder);
    }
}

} // namespace zarv::vrfm
