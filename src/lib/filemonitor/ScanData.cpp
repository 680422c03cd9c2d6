/*
 * Turns scans and directory events into catalog work, plan by plan. load fills the list of
 * identities that the scan, the watch and the callbacks then walk, so it comes first. After
 * startWatching, changes arrive through the listener callbacks, which pass each folder to the
 * plans selecting it; folders left unrecorded are tried again through retryUnrecorded.
 */
#include "filemonitor/ScanData.h"

#include "datastore/VRIdentifierRegistry.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/RunFlag.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

// Appends without clearing, so a second load on the same object would list the identities twice.
// Without a registry or its identifiers the list stays as it is, and an empty one makes the later
// passes do nothing.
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
            // Checked before each plan, so a stop keeps the remaining plans from being started.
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
    // The context gets a plain pointer to this object as its listener, so this object has to stay
    // alive until the watch is stopped.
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
            reconcileTree(*plan, vaultring->identity(), folder);
        }
}

void ScanData::reconcileTree(BackupPlan& plan, const VRIdentifier& identity, const std::string& folder) {
    // The first include rule that matches does the walk and the return ends the search, so a
    // folder matched by two rules is walked once for the plan.
    for (const auto& rule : plan.includeRules().rules())
        if (rule->matches(folder)) {
            // Declared before both calls so that the batch spans the folder's own reconciliation
            // and the walk below it; it ends with this block. The walk is made only when
            // processFolder returns true.
            BackupPlan::ScanBatch batch(plan, identity, {folder});
            if (plan.processFolder(folder, identity, false))
                rule->scanDir(folder, plan.excludeRules(), plan, identity, true);
            return;
        }
}

// Adds up the plans' notes, not distinct paths: one folder noted by two plans counts as 2.
std::size_t ScanData::unrecordedFolders() const {
    std::size_t count = 0;
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans())
            count += plan->unrecorded().size();
    return count;
}

std::size_t ScanData::retryUnrecorded() {
    for (const auto& vaultring : vaultrings_)
        for (const auto& plan : vaultring->plans().plans()) {
            // A stop leaves the notes of the plans not yet reached in place, and they are part of
            // the count returned.
            if (!isFileMonitorRunning())
                return unrecordedFolders();
            if (plan->unrecorded().empty())
                continue;
            // A folder no longer selected is the business of none; an
            // ancestor left without a row is recorded with the folder below it.
            std::vector<std::string> folders;
            for (const std::string& folder : plan->unrecorded().takeFolders())
                if (plan->selects(folder))
                    folders.push_back(folder);
            if (!folders.empty())
                plan->processFolders(folders, vaultring->identity(), true);
            // The loop runs over the list handed over, so a tree noted again during its walk waits
            // for the next retry instead of prolonging this one.
            for (const std::string& tree : plan->unrecorded().takeTrees())
                if (plan->selects(tree))
                    reconcileTree(*plan, vaultring->identity(), tree);
        }
    return unrecordedFolders();
}

void ScanData::onUnwatchedFolders(const std::vector<std::string>& folders) {
    for (const auto& vaultring : vaultrings_) {
        bool concerned = false;
        for (const auto& plan : vaultring->plans().plans())
            for (const std::string& folder : folders)
                concerned = concerned || plan->selects(folder);
        // Called for unconcerned identities too, since false is what clears a standing alert; an
        // empty folder list thus passes false for each identity.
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
            // One call for all of the plan's selected folders lets them share transactions; with
            // folders A, B and C of which the plan selects A and C, it gets those two.
            if (!selected.empty())
                plan->processFolders(selected, vaultring->identity(), true);
        }
}

} // namespace zarv::vrfm
