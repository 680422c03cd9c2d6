/*
 * Anchors the subsystem's destructor and looks the centre up afresh at each call.
 */
#include "utils/NotificationCenter.h"

namespace zarv {

backup::NotificationSubsystem::~NotificationSubsystem() = default;

boost::shared_ptr<backup::NotificationCenter> getBackupNotificationCenter() {
    return registeredCenter<backup::NotificationSubsystem>();
}

} // namespace zarv
