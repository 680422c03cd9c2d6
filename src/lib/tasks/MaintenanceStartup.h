#pragma once

namespace zarv::backup::tasks {

// Arms the catalog and database maintenance timer tasks on the shared timer
// and registers the data-collection maintenance template.
void registerTimerTasks();

// Each adds one maintenance task template to the task-scheduler queue.
void registerVersionPolicyMaintenanceTask();
void registerReplicateMaintenanceTask();
void registerFileVersionCopyCountMaintenanceTask();
void registerStorageNodeAlertTask();
void registerStorageDestinationMaintenanceTask();
void registerDeletedNodeDetectionTask();

} // namespace zarv::backup::tasks
