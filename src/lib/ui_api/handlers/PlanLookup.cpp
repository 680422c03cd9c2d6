#include "ui_api/handlers/PlanLookup.h"

#include "datastore/Exceptions.h"

#include <Poco/Exception.h>

namespace zarv::ui_api {

data::BackupPlan readLivePlan(data::BackupPlanStore& store, const std::string& backupPlanGUID) {
    data::BackupPlan plan;
    if (!store.getBackupPlan(backupPlanGUID, plan))
        throw DBErrorException(store);
    if (!plan.isValid())
        throw InvalidEntityException(backupPlanGUID);
    return plan;
}

backup::NotificationCenter& planNotifications() {
    // The centre lives as long as its subsystem, which outlives every request.
    const auto center = getBackupNotificationCenter();
    if (!center)
        throw Poco::Exception("Notification center missing");
    return *center;
}

} // namespace zarv::ui_api
