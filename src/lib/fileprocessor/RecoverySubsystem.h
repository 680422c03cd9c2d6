#pragma once

#include "tasks/Task.h"

#include <Poco/Util/Subsystem.h>
#include <boost/signals2/connection.hpp>

#include <map>
#include <mutex>
#include <string>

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

private:
    std::map<std::string, Task::Ptr> jobs_; // restore jobs by job id
    std::mutex jobsLock_;
    boost::signals2::connection vaultringRemovedConnection_;
};

} // namespace zarv
