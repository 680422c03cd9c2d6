#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv {

// Runs the restore jobs.
class RecoverySubsystem : public Poco::Util::Subsystem {
public:
    RecoverySubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~RecoverySubsystem() override;
};

} // namespace zarv
