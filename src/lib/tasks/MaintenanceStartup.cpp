/*
 * Registers the maintenance task templates with the scheduler queue. Each public function fills in
 * one row of settings, and registerTemplate turns it into a queue item paired with the creator
 * that later makes the task for an identity.
 */
#include "tasks/MaintenanceStartup.h"

#include "tasks/DataCollectionMaintenanceTask.h"
#include "tasks/DeletedNodeDetectionTask.h"
#include "tasks/FileVersionCopyCountMaintenanceTask.h"
#include "tasks/ReplicateMaintenanceTask.h"
#include "tasks/StorageDestinationMaintenanceTask.h"
#include "tasks/StorageNodeAlertTask.h"
#include "tasks/TaskSchedulerQueue.h"

#include <boost/make_shared.hpp>

namespace zarv::backup::tasks {

namespace {

// A template with no per-run item limit and no loop delay, and its creator
// named by the template's display name.
template <class Creator>
void registerTemplate(const char* configName, const char* displayName, int frequency, int firstRunDelay,
                      int startTimeOfDay, int runWindow, bool runNow) {
    // The display name goes to both the item and the creator, and creators that use poolTaskName
    // put it at the front of their task names, as in "ReplicateMaintenance-<pool id>".
    auto templateItem = boost::make_shared<TaskSchedulerTemplateQueueItem>(
        configName, displayName, frequency, firstRunDelay, startTimeOfDay, runWindow, runNow, 0, 0);
    TaskSchedulerQueue::instance().addTemplateTaskScheduleItem(templateItem,
                                                               boost::make_shared<Creator>(displayName));
}

} // namespace

// The version-policy registration lives with its task; registerTimerTasks
// lives with the catalog timer tasks it arms.

void registerDataCollectionMaintenanceTask() {
    // After the two names come frequency, first-run delay, start time of day, run window and
    // runNow. This is the one template here with a start time other than 0.
    registerTemplate<DataCollectionMaintenanceTaskCreator>("usagemainttask", "DataCollectionMaintenance", 1440, 1, 200,
                                                           0, false);
}

void registerReplicateMaintenanceTask() {
    registerTemplate<ReplicateMaintenanceTaskCreator>("replicatemainttask", "ReplicateMaintenance", 60, 2, 0, 0,
                                                      false);
}

void registerFileVersionCopyCountMaintenanceTask() {
    // Frequency 30 and first-run delay 4, with no start time or run window set.
    registerTemplate<FileVersionCopyCountMaintenanceTaskCreator>("fvccmainttask", "FileVersionCopyCountMaintenance",
                                                                 30, 4, 0, 0, false);
}

// Differs from the other templates here in two settings: runNow is true and the frequency is 0.
void registerStorageNodeAlertTask() {
    registerTemplate<StorageNodeAlertTaskCreator>("storagenodealerttask", "StorageNodeAlert", 0, 2, 0, 0, true);
}

void registerStorageDestinationMaintenanceTask() {
    registerTemplate<StorageDestinationMaintenanceTaskCreator>("storagedestmainttask",
                                                               "StorageDestinationMaintenance", 60, 2, 0, 0, false);
}

// The scheduler knows this one as "StorageNodeDetection", so search for that name, not the
// creator's, in its settings.
void registerDeletedNodeDetectionTask() {
    registerTemplate<DeletedNodeDetectionTaskCreator>("storagenodedetectiontask", "StorageNodeDetection", 5, 2, 0, 0,
                                                      false);
}

} // namespace zarv::backup::tasks
