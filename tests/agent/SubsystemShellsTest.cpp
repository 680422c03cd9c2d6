/*
 * Drives subsystems by hand on a bare Poco application, without starting the agent. Each is added,
 * initialized and uninitialized, and the managers it hands out are checked around those calls. The
 * status manager is also reached through the free function getStatusManager, which is expected to
 * find one only while an initialized status subsystem belongs to the application.
 */
#include "XdgEnvironment.h"
#include "agent/BackupAlertsSubsystem.h"
#include "datastore/AlertHook.h"
#include "datastore/VaultringAlerts.h"
#include "filemonitor/FileManagementSubsystem.h"
#include "filemonitor/FileManager.h"
#include "fileprocessor/StatusManager.h"
#include "fileprocessor/StatusSubsystem.h"
#include "tasks/ScheduleManager.h"
#include "tasks/SchedulerSubsystem.h"

#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

namespace zarv::test {
namespace {

class ShellApplication : public Poco::Util::Application {};

TEST(SubsystemShells, ManagersLiveFromInitializeToUninitialize) {
    XdgEnvironment folders; // the file manager scans the registered identities' plans
    ShellApplication app;
    // addSubsystem takes over ownership, so these pointers are not deleted here and stay usable as
    // long as app lives.
    auto* scheduler = new SchedulerSubsystem;
    auto* files = new vrfm::FileManagementSubsystem;
    auto* status = new backup::StatusSubsystem;
    app.addSubsystem(scheduler);
    app.addSubsystem(files);
    app.addSubsystem(status);
    // Being added is not enough: the manager appears with initialize.
    EXPECT_FALSE(backup::getStatusManager());

    scheduler->initialize(app);
    files->initialize(app);
    status->initialize(app);
    const auto scheduleManager = scheduler->scheduleManager();
    const auto fileManager = files->fileManager();
    const auto statusManager = backup::getStatusManager();
    ASSERT_TRUE(scheduleManager && fileManager && statusManager);
    EXPECT_EQ(status->statusManager(), statusManager);
    EXPECT_TRUE(scheduleManager->isStarted());
    EXPECT_TRUE(fileManager->isRunning());
    EXPECT_TRUE(statusManager->isRunning());

    // Taken down in the reverse of the order above.
    status->uninitialize();
    files->uninitialize();
    scheduler->uninitialize();
    EXPECT_FALSE(backup::getStatusManager());
    // The local handles still hold the managers, so they can be asked whether they stopped after
    // the subsystems let go of them.
    EXPECT_FALSE(statusManager->isRunning());
    EXPECT_FALSE(fileManager->isRunning());
    EXPECT_FALSE(files->fileManager());
    EXPECT_FALSE(scheduler->scheduleManager());
}

TEST(SubsystemShells, NoStatusManagerWithoutTheStatusSubsystem) {
    EXPECT_FALSE(backup::getStatusManager()); // no application at all
    ShellApplication app;
    EXPECT_FALSE(backup::getStatusManager());
}

TEST(SubsystemShells, TheAlertsSubsystemInstallsBothCallbacksForGood) {
    ShellApplication app;
    auto* alerts = new BackupAlertsSubsystem;
    app.addSubsystem(alerts);
    alerts->initialize(app);
    alerts->uninitialize();
    // Checked after uninitialize, which must leave both callbacks installed.
    EXPECT_EQ(&addVaultringAlert, AlertHook::instance()->vaultringCallback());
    EXPECT_EQ(&addAlertForAllVaultrings, AlertHook::instance()->allVaultringsCallback());
}

} // namespace
} // namespace zarv::test
