#include "filemonitor/FileManagementSubsystem.h"

#include "filemonitor/FileManager.h"
#include "filemonitor/ProcessMonitorRunnable.h"

#include <boost/make_shared.hpp>

namespace zarv::vrfm {

FileManagementSubsystem::FileManagementSubsystem() = default;

FileManagementSubsystem::~FileManagementSubsystem() = default;

const char* FileManagementSubsystem::name() const {
    return "FileManagement";
}

void FileManagementSubsystem::initialize(Poco::Util::Application&) {
    fileManager_ = boost::make_shared<FileManager>();
    fileManager_->start({}, "");
}

void FileManagementSubsystem::uninitialize() {
    if (fileManager_)
        fileManager_->stop();
    fileManager_.reset();
}

void FileManagementSubsystem::waitForScan() {
    const boost::shared_ptr<FileManager> manager = fileManager_;
    if (manager && manager->isRunning())
        manager->runnable().waitForScanDone();
}

} // namespace zarv::vrfm
