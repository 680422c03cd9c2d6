#pragma once

#include "utils/SubsystemLookup.h"

#include <Poco/Exception.h>

#include <string>

namespace zarv::ui_api {

// The application's subsystem of class S; absent: the general error "<name> subsystem missing".
template <class S>
S& requiredSubsystem(const std::string& name) {
    S* subsystem = findSubsystem<S>();
    if (!subsystem)
        throw Poco::Exception(name + " subsystem missing");
    return *subsystem;
}

} // namespace zarv::ui_api
