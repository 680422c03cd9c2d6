#include "fileprocessor/StatusSubsystem.h"

namespace zarv::backup {

StatusSubsystem::StatusSubsystem() = default;

StatusSubsystem::~StatusSubsystem() = default;

const char* StatusSubsystem::name() const {
    return "StatusSubsystem";
}

void StatusSubsystem::initialize(Poco::Util::Application&) {}

void StatusSubsystem::uninitialize() {}

} // namespace zarv::backup
