#include "filemonitor/ScanData.h"

#include "datastore/VRIdentifierRegistry.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/RunFlag.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

void ScanData::load() {
    auto* registry = data::VRIdentifierRegistry::instance();
    std::list<VRIdentifier> identities;
    if (!registry || !registry->getIdentifiers(identities))
        return;
    for (const auto& identity : identities) {
        auto vaultring = boost::make_shared<Vaultring>(identity);
        // One identity whose catalog cannot be opened is left out of this
        // run; the next run tries it again.
        if (vaultring->plans().load(identity))
            vaultrings_.push_back(vaultring);
    }
}

void ScanData::scanAll() {
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans()) {
            if (!isFileMonitorRunning())
                return;
            plan->includeRules().fileScan(plan->excludeRules(), *plan, vaultring->identity());
        }
}

void ScanData::startWatching() {
    std::vector<std::string> paths;
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans())
            plan->includeRules().getPaths(paths);
    if (paths.empty()) {
        watching_ = false;
        return;
    }
    watching_ = true;
    getMonitorContext()->startWatching(this, paths);
}

void ScanData::stopWatching() {
    if (monitorContext_)
        monitorContext_->stopWatching();
    watching_ = false;
}

boost::shared_ptr<MonitorContext> ScanData::getMonitorContext() {
    if (!monitorContext_)
        monitorContext_ = boost::make_shared<MonitorContext>();
    return monitorContext_;
}

void ScanData::onTreeToReconcile(const std::string& folder) {
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans()) {
            if (!isFileMonitorRunning() || !plan->selects(folder))
                continue;
            for (const auto& rule : plan->includeRules().rules())
                if (rule->matches(folder)) {
                    BackupPlan::ScanBatch batch(*plan, vaultring->identity());
                    if (plan->processFolder(folder, vaultring->identity(), false))
                        rule->scanDir(folder, plan->excludeRules(), *plan, vaultring->identity(), true);
                    break;
                }
        }
}

void ScanData::onUnwatchedFolders(const std::vector<std::string>& folders) {
    for (const auto& vaultring : vaultrings_) {
        bool concerned = false;
        for (const auto& plan : vaultring->plans().plans())
            for (const std::string& folder : folders)
                concerned = concerned || plan->selects(folder);
        unwatchedAlert_.update(vaultring->identity(), concerned);
    }
}

void ScanData::onPathChanged(const std::string& folder) { onPathsChanged({folder}); }

void ScanData::onPathsChanged(const std::vector<std::string>& folders) {
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans()) {
            std::vector<std::string> selected;
            for (const std::string& folder : folders)
                if (plan->selects(folder))
                    selected.push_back(folder);
            if (!selected.empty())
                plan->processFolders(selected, vaultring->identity(), true);
        }
}

} // namespace zarv::vrfm
