/*
 * Schedules the maintenance tasks one after another; an exception from one keeps those after it
 * from being scheduled.
 */
#include "tasks/MaintenanceStartup.h"
#include "tasks/backup/BackupDatabases.h"
#include "tasks/backup/DatabaseMaintenance.h"

namespace zarv::backup::tasks {

void registerTimerTasks() {
    BackupDatabases::schedule();
    AlertMaintenance::schedule();
    EventLogMaintenance::schedule();
    registerDataCollectionMaintenanceTask();
}

} // namespace zarv::backup::tasks
