#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv {

// Runs the backup jobs of the plans.
class FileProcessorSubsystem : public Poco::Util::Subsystem {
public:
    FileProcessorSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~FileProcessorSubsystem() override;
};

} // namespace zarv
