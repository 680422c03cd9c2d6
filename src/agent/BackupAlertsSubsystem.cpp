#include "agent/BackupAlertsSubsystem.h"

namespace zarv {

BackupAlertsSubsystem::BackupAlertsSubsystem() = default;

BackupAlertsSubsystem::~BackupAlertsSubsystem() = default;

const char* BackupAlertsSubsystem::name() const {
    return "BackupAlertsSubsystem";
}

void BackupAlertsSubsystem::initialize(Poco::Util::Application&) {}

void BackupAlertsSubsystem::uninitialize() {}

} // namespace zarv
