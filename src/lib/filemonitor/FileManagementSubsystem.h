#pragma once

#include <Poco/Util/Subsystem.h>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <string>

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
    // Jobs wait through waitForMonitor.
    void waitForScan();
    // A backup job's wait for the file monitor, at most
    // FileMonitorSettings::monitorWaitMs from `started` for both of its
    // parts: the current full scan (as waitForScan), then every change the
    // kernel had queued at the call, recorded in the catalog (not those that
    // come later; through the monitor's restarts, by the next run's scan),
    // with what failed catalog writes left unrecorded. Returns at once when
    // the file manager does not run or watches nothing. When the limit
    // releases it, it logs the plan, the wait and how long it lasted, and
    // returns (the next job takes the rest). Whether all were recorded.
    bool waitForMonitor(const std::string& planName, std::chrono::steady_clock::time_point started);

protected:
    ~FileManagementSubsystem() override;

private:
    boost::shared_ptr<FileManager> fileManager_;
};

} // namespace zarv::vrfm
