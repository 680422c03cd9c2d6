#include "agent/BackupAlertsSubsystem.h"

#include "datastore/VaultringAlerts.h"

namespace zarv {

BackupAlertsSubsystem::BackupAlertsSubsystem() = default;

BackupAlertsSubsystem::~BackupAlertsSubsystem() = default;

const char* BackupAlertsSubsystem::name() const {
    return "BackupAlertsSubsystem";
}

void BackupAlertsSubsystem::initialize(Poco::Util::Application&) {
    installVaultringAlertCallbacks();
}

// The callbacks stay installed until the process ends.
void BackupAlertsSubsystem::uninitialize() {}

} // namespace zarv
