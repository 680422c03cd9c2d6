#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv {

// Installs the alert callbacks through which stores and tasks add alerts to
// the backup databases of the local identities.
class BackupAlertsSubsystem : public Poco::Util::Subsystem {
public:
    BackupAlertsSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~BackupAlertsSubsystem() override;
};

} // namespace zarv
