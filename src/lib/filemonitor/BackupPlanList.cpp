/*
 * Builds the live plans of an identity from its catalog. load reads plans, selection rules and
 * file type rules completely before it adds the first plan, so a failed read leaves plans_ as it
 * was. Each plan then picks its own rows out of the two shared rule lists by GUID. Loading appends
 * and clears nothing, so a second load on the same object adds the plans again.
 */
#include "filemonitor/BackupPlanList.h"

#include "datastore/BackupPlanStore.h"
#include "datastore/FileTypeStore.h"
#include "filemonitor/CatalogSession.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <boost/make_shared.hpp>

namespace zarv::vrfm {

bool BackupPlanList::load(const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> catalog = openCatalog(identity);
    if (!catalog)
        return false;
    Poco::Data::Session& session = *catalog;
    std::vector<data::BackupPlan> catalogPlans;
    // A failed read still returns true with no plan added: false is kept for a catalog that could
    // not be opened, and only the trace line tells the two outcomes apart.
    if (!data::BackupPlanStore(&session).getBackupPlans(catalogPlans)) {
        logTrace("BackupPlanList::load: invalid BackupPlanList");
        return true;
    }
    std::vector<data::FileSelectionRule> selectionRules;
    if (!data::FileSelectionRuleStore(&session).getAllFileSelectionRules(selectionRules)) {
        logTrace("BackupPlanList::load: invalid FileSelectionRuleList");
        return true;
    }
    std::vector<data::FileTypeSelectionRule> fileTypeRules;
    if (!data::FileTypeSelectionRuleStore(&session).getFileTypeSelectionRules(fileTypeRules)) {
        logTrace("BackupPlanList::load: invalid FileTypeSelectionRuleList");
        return true;
    }
    for (const auto& catalogPlan : catalogPlans) {
        // The rules are given the plan's address. The plan lives on the heap, so that address
        // stays the same while the list grows.
        auto plan = boost::make_shared<BackupPlan>(catalogPlan);
        plans_.push_back(plan);
        loadPlanRules(*plan, session, selectionRules, fileTypeRules);
    }
    return true;
}

void BackupPlanList::loadPlanRules(BackupPlan& plan, Poco::Data::Session& session,
                                   const std::vector<data::FileSelectionRule>& selectionRules,
                                   const std::vector<data::FileTypeSelectionRule>& fileTypeRules) {
    for (const auto& rule : selectionRules) {
        if (rule.backupPlanGUID != plan.backupPlanGUID())
            continue;
        (rule.isExclude ? plan.excludeRules() : plan.includeRules()).addRule(rule.rule, &plan);
    }
    data::FileTypeStore typeStore(&session);
    for (const auto& rule : fileTypeRules) {
        if (rule.backupPlanGUID != plan.backupPlanGUID())
            continue;
        data::FileType type; // a type that cannot be read has no extension text
        typeStore.getFileType(rule.fileTypeID, type);
        plan.fileTypeRules().addRule(type.extensions, rule.fileTypeID, &plan);
    }
}

} // namespace zarv::vrfm
