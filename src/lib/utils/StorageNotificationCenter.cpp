/*
 * Looks the centre up through registeredCenter on each call and keeps no handle of its own.
 */
#include "utils/StorageNotificationCenter.h"

namespace zarv {

storage::NotificationSubsystem::~NotificationSubsystem() = default;

boost::shared_ptr<storage::NotificationCenter> getStorageNotificationCenter() {
    return registeredCenter<storage::NotificationSubsystem>();
}

} // namespace zarv
