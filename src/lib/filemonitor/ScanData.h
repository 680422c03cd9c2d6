#pragma once

#include "filemonitor/BackupPlanList.h"
#include "filemonitor/MonitorContext.h"
#include "filemonitor/UnwatchedFoldersAlert.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

namespace zarv::vrfm {

// The state of one monitor run: every local identity with its plans, and the
// watch of their include rules.
class ScanData : public DirectoryChangeListener {
public:
    void load();
    void scanAll();
    void startWatching();
    void stopWatching();
    boost::shared_ptr<MonitorContext> getMonitorContext();
    // A folder changed: reconciled for every plan that selects it.
    void onPathChanged(const std::string& folder) override;
    // Folders changed: each plan reconciles those it selects, in grouped transactions.
    void onPathsChanged(const std::vector<std::string>& folders) override;
    // Reconciled and walked, as the full scan does, for every plan that selects it.
    void onTreeToReconcile(const std::string& folder) override;
    // Raises (once a day) or clears each identity's alert of unwatched folders.
    void onUnwatchedFolders(const std::vector<std::string>& folders) override;
    std::size_t unrecordedFolders() const override;
    std::size_t retryUnrecorded() override;

    bool watching() const { return watching_; }
    const std::list<boost::shared_ptr<Vaultring>>& vaultrings() const { return vaultrings_; }

private:
    // The walk of a folder's tree for one plan, as the full scan makes it.
    static void reconcileTree(BackupPlan& plan, const VRIdentifier& identity, const std::string& folder);

    std::list<boost::shared_ptr<Vaultring>> vaultrings_;
    boost::shared_ptr<MonitorContext> monitorContext_;
    bool watching_ = false;
    UnwatchedFoldersAlert unwatchedAlert_;
};

} // namespace zarv::vrfm
