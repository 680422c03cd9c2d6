#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv::backup {

// Holds the status manager that aggregates job, pool, storage, event and alert status.
class StatusSubsystem : public Poco::Util::Subsystem {
public:
    StatusSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~StatusSubsystem() override;
};

} // namespace zarv::backup
