/*
 * Applies a plan's rules to paths and file names; the rule lists are filled through their
 * accessors, not by the constructor.
 */
#include "filemonitor/BackupPlan.h"

namespace zarv::vrfm {

BackupPlan::BackupPlan(const data::BackupPlan& plan)
    : backupPlanGUID_(plan.backupPlanGUID), fileTypeExcludeMode_(plan.fileTypeExcludeMode) {}

bool BackupPlan::selects(const std::string& path) const {
    return includeRules_.matchesAny(path) && !excludeRules_.matchesAny(path);
}

bool BackupPlan::isFileTypeSelected(const std::string& fileName) const {
    // Here a matching rule rejects the name; otherwise it selects it.
    if (fileTypeExcludeMode_)
        return !fileTypeRules_.matchesAny(fileName, false);
    return fileTypeRules_.matchesAny(fileName, true);
}

} // namespace zarv::vrfm
