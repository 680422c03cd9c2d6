#pragma once

#include "tasks/Task.h"

#include <Poco/Util/Subsystem.h>
#include <boost/signals2/connection.hpp>

#include <map>
#include <mutex>
#include <string>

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

private:
    std::map<std::string, Task::Ptr> jobs_; // running backup jobs by key
    std::mutex jobsLock_;
    boost::signals2::connection planModifiedConnection_;
    boost::signals2::connection vaultringRemovedConnection_;
};

} // namespace zarv
