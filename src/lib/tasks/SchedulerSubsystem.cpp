/*
 * Ties the schedule manager to the application's life: it is created in a shared pointer, which
 * its slot tracking needs, then started, and at the end stopped before the reference is released.
 */
#include "tasks/SchedulerSubsystem.h"

#include "tasks/ScheduleManager.h"

#include <boost/make_shared.hpp>

namespace zarv {

SchedulerSubsystem::SchedulerSubsystem() = default;

SchedulerSubsystem::~SchedulerSubsystem() = default;

const char* SchedulerSubsystem::name() const {
    return "SchedulerSubsystem";
}

void SchedulerSubsystem::initialize(Poco::Util::Application&) {
    scheduleManager_ = boost::make_shared<scheduler::ScheduleManager>();
    scheduleManager_->start();
}

void SchedulerSubsystem::uninitialize() {
    if (scheduleManager_)
        scheduleManager_->stop();
    scheduleManager_.reset();
}

} // namespace zarv
