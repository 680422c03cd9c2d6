#include "tasks/SchedulerSubsystem.h"

namespace zarv {

SchedulerSubsystem::SchedulerSubsystem() = default;

SchedulerSubsystem::~SchedulerSubsystem() = default;

const char* SchedulerSubsystem::name() const {
    return "SchedulerSubsystem";
}

void SchedulerSubsystem::initialize(Poco::Util::Application&) {}

void SchedulerSubsystem::uninitialize() {}

} // namespace zarv
