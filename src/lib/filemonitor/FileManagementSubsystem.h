#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv::vrfm {

// Holds the file manager that monitors and scans the selected files.
class FileManagementSubsystem : public Poco::Util::Subsystem {
public:
    FileManagementSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~FileManagementSubsystem() override;
};

} // namespace zarv::vrfm
