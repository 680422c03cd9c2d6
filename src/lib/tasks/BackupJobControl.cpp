/*
 * Finds the job control through which backup jobs are started. An installed one wins; otherwise
 * the registered subsystem is looked up afresh on each call.
 */
#include "tasks/BackupJobControl.h"

#include "utils/SubsystemLookup.h"

#include <Poco/Exception.h>

#include <mutex>

namespace zarv {

namespace {

std::mutex controlMutex;
std::shared_ptr<BackupJobControl> installedControl;

} // namespace

BackupJobControl::~BackupJobControl() = default;

std::shared_ptr<BackupJobControl> backupJobControl() {
    {
        // The returned copy keeps the control alive even if another is installed meanwhile. The
        // lock ends before the subsystem lookup, which runs without it.
        std::lock_guard<std::mutex> lock(controlMutex);
        if (installedControl)
            return installedControl;
    }
    // The empty deleter keeps the shared pointer from destroying an object it does not own.
    if (BackupJobControl* control = findSubsystem<BackupJobControl>())
        return std::shared_ptr<BackupJobControl>(control, [](BackupJobControl*) {});
    throw Poco::NotFoundException("The subsystem has not been registered");
}

void installBackupJobControl(std::shared_ptr<BackupJobControl> control) {
    std::lock_guard<std::mutex> lock(controlMutex);
    installedControl = std::move(control);
}

} // namespace zarv
