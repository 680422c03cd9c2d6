#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv {

// Holds the backup schedule manager that starts the plans' scheduled backups.
class SchedulerSubsystem : public Poco::Util::Subsystem {
public:
    SchedulerSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~SchedulerSubsystem() override;
};

} // namespace zarv
