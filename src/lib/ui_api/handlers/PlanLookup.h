#pragma once

#include "datastore/BackupPlanStore.h"
#include "utils/NotificationCenter.h"

#include <string>

namespace zarv::ui_api {

// The live plan of the GUID; a store failure throws DBErrorException, no
// such plan InvalidEntityException with the GUID.
data::BackupPlan readLivePlan(data::BackupPlanStore& store, const std::string& backupPlanGUID);

// The backup notification centre; absent: Poco::Exception "Notification center missing".
backup::NotificationCenter& planNotifications();

} // namespace zarv::ui_api
