/*
 * Collects the route descriptions of the handler classes into one vector. Each describeRoutes call
 * gets the same vector, so the result is grouped by class in the order of the calls below. A
 * handler class that gains a route table has to be included and added here by hand, because
 * nothing in this function discovers classes.
 */
#include "ui_api/handlers/RouteCatalog.h"

#include "ui_api/handlers/AlertHandler.h"
#include "ui_api/handlers/BackupJobHandler.h"
#include "ui_api/handlers/BackupPlanHandler.h"
#include "ui_api/handlers/EventLogHandler.h"
#include "ui_api/handlers/FileInfoHandler.h"
#include "ui_api/handlers/FileSelectionRulesHandler.h"
#include "ui_api/handlers/FileTypeSelectionRulesHandler.h"
#include "ui_api/handlers/MachineNodeHandler.h"
#include "ui_api/handlers/RestoreJobsHandler.h"
#include "ui_api/handlers/SchedulesHandler.h"
#include "ui_api/handlers/SharedBackupPlansHandler.h"
#include "ui_api/handlers/StatusHandler.h"
#include "ui_api/handlers/StorageDestinationHandler.h"
#include "ui_api/handlers/StoredFileVersionHandler.h"
#include "ui_api/handlers/UserHandler.h"
#include "ui_api/handlers/VaultRing.h"

namespace zarv::ui_api {

std::vector<RouteDescription> allRoutes() {
    std::vector<RouteDescription> routes;
    // The class is given twice, as the template argument and as text, and the compiler does not
    // compare the two. When a class is renamed or a line is copied, both must change together, or
    // routes would be listed under another class's name.
    describeRoutes<SharedBackupPlansHandler>("SharedBackupPlansHandler", routes);
    describeRoutes<AlertHandler>("AlertHandler", routes);
    describeRoutes<EventLogHandler>("EventLogHandler", routes);
    describeRoutes<MachineNodeHandler>("MachineNodeHandler", routes);
    describeRoutes<BackupJobHandler>("BackupJobHandler", routes);
    describeRoutes<RestoreJobsHandler>("RestoreJobsHandler", routes);
    describeRoutes<StoredFileVersionHandler>("StoredFileVersionHandler", routes);
    describeRoutes<StatusHandler>("StatusHandler", routes);
    describeRoutes<FileInfoHandler>("FileInfoHandler", routes);
    describeRoutes<StorageDestinationHandler>("StorageDestinationHandler", routes);
    describeRoutes<SchedulesHandler>("SchedulesHandler", routes);
    describeRoutes<FileSelectionRulesHandler>("FileSelectionRulesHandler", routes);
    describeRoutes<FileTypeSelectionRulesHandler>("FileTypeSelectionRulesHandler", routes);
    describeRoutes<BackupPlanHandler>("BackupPlanHandler", routes);
    describeRoutes<UserHandler>("UserHandler", routes);
    describeRoutes<VaultRing>("VaultRing", routes);
    return routes;
}

} // namespace zarv::ui_api
