#pragma once

// The file monitor's model of a plan, loaded from an identity's catalog as the
// monitor loads it, and the run flag its reconciliation needs.

#include "filemonitor/BackupPlanList.h"
#include "filemonitor/RunFlag.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zarv::test {

// Folder reconciliation works only while the file monitor's run flag is set:
// set for the holder's lifetime.
struct RunningMonitor {
    RunningMonitor() { vrfm::setFileMonitorRunning(true); }
    ~RunningMonitor() { vrfm::setFileMonitorRunning(false); }
};

// The plan as the monitor loads the identity's plans into `plans` now; null
// when the catalog has no such plan.
inline boost::shared_ptr<vrfm::BackupPlan> loadMonitoredPlan(vrfm::BackupPlanList& plans, const VRIdentifier& identity,
                                                             const std::string& planGUID) {
    plans = vrfm::BackupPlanList();
    plans.load(identity);
    for (const auto& plan : plans.plans())
        if (plan->backupPlanGUID() == planGUID)
            return plan;
    return nullptr;
}

} // namespace zarv::test
