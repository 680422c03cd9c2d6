/*
 * Ties the agent into the stages of its start-up. LibraryCore calls upgradeLocations() first,
 * before logging is set up, and turns a false into an exception that ends the start-up. It calls
 * initialize() once SQLite and the configuration are ready, and BackupDaemon triggers
 * postInitialize() after ServiceApplication::initialize().
 */
#include "agent/BackupInitializer.h"

#include "agent/BackupAlertsSubsystem.h"
#include "agent/DataFolderMove.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "filemonitor/FileManagementSubsystem.h"
#include "fileprocessor/FileProcessorSubsystem.h"
#include "fileprocessor/RecoverySubsystem.h"
#include "fileprocessor/StatusSubsystem.h"
#include "network/NetworkSubsystem.h"
#include "tasks/MaintenanceStartup.h"
#include "tasks/SchedulerSubsystem.h"
#include "tasks/TaskSchedulerBackup.h"
#include "ui_api/UIAPISubSystem.h"
#include "usermgmt/StorageCatalogSource.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/MachineIdentity.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace zarv {

namespace {
const char* const kUpgradeDoneValue = "upgradeDone";
}

BackupInitializer::BackupInitializer(Poco::Util::Application& application) : LibraryInitializer(application) {
    // The application takes ownership of these pointers, and Poco uninitialises subsystems in
    // reverse order, so moving a line changes the stop order too.
    application.addSubsystem(new backup::NotificationSubsystem);
    application.addSubsystem(new BackupAlertsSubsystem);
    application.addSubsystem(new network::backup::NetworkSubsystem);
    application.addSubsystem(new FileProcessorSubsystem);
    application.addSubsystem(new RecoverySubsystem);
    application.addSubsystem(new UIAPISubSystem);
    application.addSubsystem(new SchedulerSubsystem);
    application.addSubsystem(new vrfm::FileManagementSubsystem);
    application.addSubsystem(new backup::StatusSubsystem);
}

void BackupInitializer::initialize() {
    // Set here because this runs before ServiceApplication::initialize(), so the source is in
    // place by then.
    data::BackupDBConnectionMgr::instance()->setRemoteCatalogSource(std::make_shared<StorageCatalogSource>());
    getMachineID(false);
    logTrace("DataPath: " + getDataPath());
}

void BackupInitializer::postInitialize() {
    backup::tasks::registerTimerTasks();
    backup::tasks::registerVersionPolicyMaintenanceTask();
    backup::tasks::registerReplicateMaintenanceTask();
    backup::tasks::registerFileVersionCopyCountMaintenanceTask();
    backup::tasks::registerStorageNodeAlertTask();
    backup::tasks::registerStorageDestinationMaintenanceTask();
    backup::tasks::registerDeletedNodeDetectionTask();
    // Comes last so that the registrations above are complete before the dispatcher is scheduled.
    backup::tasks::TaskSchedulerBackup::scheduleTask();
}

bool BackupInitializer::upgradeLocations() {
    try {
        std::uint16_t upgradeDone = 0;
        // A missing value and a stored 0 both lead to the move; any other number skips it.
        if (getUserRegistryWord(kUpgradeDoneValue, upgradeDone) && upgradeDone != 0)
            return true;
        // Tried again at the next start until both parts succeed once.
        if (!moveDataFolder(getLegacyDataPath(), getDataPath()) || !moveLegacyUserRegistryKey())
            return false;
        setUserRegistryWord(kUpgradeDoneValue, 1);
        return true;
    } catch (const Poco::Exception& exception) {
        // Goes to the console because logging is set up only after this method returns; a Poco
        // exception from the move thus becomes a plain false.
        std::printf("Caught exception %s\n", exception.displayText().c_str());
        return false;
    }
}

} // namespace zarv
