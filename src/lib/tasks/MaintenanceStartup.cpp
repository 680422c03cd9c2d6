#include "tasks/MaintenanceStartup.h"

namespace zarv::backup::tasks {

// The maintenance tasks themselves are not part of the agent yet: until they
// are, the start-up registers nothing.

void registerTimerTasks() {}

void registerVersionPolicyMaintenanceTask() {}

void registerReplicateMaintenanceTask() {}

void registerFileVersionCopyCountMaintenanceTask() {}

void registerStorageNodeAlertTask() {}

void registerStorageDestinationMaintenanceTask() {}

void registerDeletedNodeDetectionTask() {}

} // namespace zarv::backup::tasks
