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
    // without a time limit, until its current full scan has ended (for a
    // scan cut short by a plan change, the next run's scan). Throws
    // Poco::SystemException "wait for event failed" when the wait fails.
    void waitForScan();
    // Returns at once when the file manager does not run or watches nothing;
    // otherwise waits until every change the kernel had queued at the call
    // is recorded in the catalog (not those that come later; through the
    // monitor's restarts, by the next run's scan), at most
    // FileMonitorSettings::queuedChangesWaitMs; then it logs how many were
    // still waiting and returns (the next job takes them). Whether all were
    // recorded.
    bool waitForQueuedChanges();

protected:
    ~FileManagementSubsystem() override;

private:
    boost::shared_ptr<FileManager> fileManager_;
};

} // namespace zarv::vrfm
