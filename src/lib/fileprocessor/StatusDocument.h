#pragma once

#include "datastore/BackupAlertStore.h"
#include "datastore/EventLogStore.h"
#include "ui_api/json/JobStatus.h"
#include "ui_api/json/StorageStatus.h"
#include "utils/Identifiers.h"

#include <string>
#include <vector>

namespace zarv::backup {

// What one status request receives: everything that changed for its
// identities, filled by StatusManager::getStatus.
class StatusDocument {
public:
    std::vector<storage::VaultringStatus> vaultrings;
    std::vector<BackupJobStatus> backupJobs;
    std::vector<RestoreJobStatus> restoreJobs;
    std::vector<data::AlertEntry> alerts;
    std::vector<data::EventLogEntry> events;
    std::vector<std::string> backupPlans;   // plans changed since the client's version
    std::vector<VaultRingID> otherVaultrings; // pools whose status the client already has
};

} // namespace zarv::backup
