#pragma once

#include <Poco/Util/Subsystem.h>
#include <boost/shared_ptr.hpp>

namespace zarv::vrfm {

class FileManager;

// Holds the file manager that monitors and scans the selected files, from
// its initialize to its uninitialize.
class FileManagementSubsystem : public Poco::Util::Subsystem {
public:
    FileManagementSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    boost::shared_ptr<FileManager> fileManager() const;

    // Returns at once when the file manager does not run; otherwise waits,
    // without a time limit, until its current full scan has ended. Throws
    // Poco::SystemException "wait for event failed" when the wait fails.
    void waitForScan();

protected:
    ~FileManagementSubsystem() override;

private:
    boost::shared_ptr<FileManager> fileManager_;
};

} // namespace zarv::vrfm
