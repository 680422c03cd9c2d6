#include "tasks/MaintenanceStartup.h"

namespace zarv::backup::tasks {

// The registrations of the maintenance tasks not yet part of the agent do
// nothing; the others live with their tasks.

void registerTimerTasks() {}

void registerReplicateMaintenanceTask() {}

void registerFileVersionCopyCountMaintenanceTask() {}

void registerStorageNodeAlertTask() {}

void registerStorageDestinationMaintenanceTask() {}

void registerDeletedNodeDetectionTask() {}

} // namespace zarv::backup::tasks
