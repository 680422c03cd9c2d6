#pragma once

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

namespace zarv {

// The running application's registered subsystem of class S, or nullptr when
// there is no application instance or no such subsystem. Never throws.
template <class S>
S* findSubsystem() {
    try {
        return &Poco::Util::Application::instance().getSubsystem<S>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

} // namespace zarv
