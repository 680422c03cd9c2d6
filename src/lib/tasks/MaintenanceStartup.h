#pragma once

namespace zarv::backup::tasks {

// Arms the catalog and database maintenance timer tasks on the shared timer
// and registers the data-collection maintenance template. Defined in the
// catalog-backup library (tasks/backup), which the agent links.
void registerTimerTasks();

// Each adds one maintenance task template to the task-scheduler queue.
void registerDataCollectionMaintenanceTask();
void registerVersionPolicyMaintenanceTask();
void registerReplicateMaintenanceTask();
void registerFileVersionCopyCountMaintenanceTask();
void registerStorageNodeAlertTask();
void registerStorageDestinationMaintenanceTask();
void registerDeletedNodeDetectionTask();

} // namespace zarv::backup::tasks
