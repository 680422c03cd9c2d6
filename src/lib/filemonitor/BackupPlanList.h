#pragma once

#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "filemonitor/BackupPlan.h"
#include "utils/Identifiers.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace zarv::vrfm {

// The live plans of one identity, in catalog order, with their rules.
class BackupPlanList {
public:
    // False when the identity's catalog cannot be opened (logged).
    bool load(const VRIdentifier& identity);
    void loadPlanRules(BackupPlan& plan, Poco::Data::Session& session,
                       const std::vector<data::FileSelectionRule>& selectionRules,
                       const std::vector<data::FileTypeSelectionRule>& fileTypeRules);

    const std::list<boost::shared_ptr<BackupPlan>>& plans() const { return plans_; }

private:
    std::list<boost::shared_ptr<BackupPlan>> plans_;
};

// One local identity of the file monitor with its plans.
class Vaultring {
public:
    explicit Vaultring(const VRIdentifier& identity) : identity_(identity) {}

    const VRIdentifier& identity() const { return identity_; }
    BackupPlanList& plans() { return plans_; }
    const BackupPlanList& plans() const { return plans_; }

private:
    VRIdentifier identity_;
    BackupPlanList plans_;
};

} // namespace zarv::vrfm
