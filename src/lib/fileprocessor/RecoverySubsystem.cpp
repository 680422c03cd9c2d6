#include "fileprocessor/RecoverySubsystem.h"

namespace zarv {

RecoverySubsystem::RecoverySubsystem() = default;

RecoverySubsystem::~RecoverySubsystem() = default;

const char* RecoverySubsystem::name() const {
    return "Recovery";
}

void RecoverySubsystem::initialize(Poco::Util::Application&) {}

void RecoverySubsystem::uninitialize() {}

} // namespace zarv
