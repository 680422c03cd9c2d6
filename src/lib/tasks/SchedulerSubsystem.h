#pragma once

#include <Poco/Util/Subsystem.h>
#include <boost/shared_ptr.hpp>

namespace zarv {

namespace scheduler {
class ScheduleManager;
}

// Holds the backup schedule manager that starts the plans' scheduled
// backups, from its initialize to its uninitialize.
class SchedulerSubsystem : public Poco::Util::Subsystem {
public:
    SchedulerSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    boost::shared_ptr<scheduler::ScheduleManager> scheduleManager() const { return scheduleManager_; }

protected:
    ~SchedulerSubsystem() override;

private:
    boost::shared_ptr<scheduler::ScheduleManager> scheduleManager_;
};

} // namespace zarv
