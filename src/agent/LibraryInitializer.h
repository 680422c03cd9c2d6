#pragma once

#include <boost/noncopyable.hpp>

namespace Poco::Util {
class Application;
}

namespace zarv {

// A start-up hook of the library core: the one-time move of old locations,
// the program's own initialisation and what follows the subsystems' start.
class LibraryInitializer : private boost::noncopyable {
public:
    explicit LibraryInitializer(Poco::Util::Application& application) : application_(&application) {}
    virtual ~LibraryInitializer() = default;

    virtual void initialize() = 0;
    virtual void postInitialize() = 0;
    // True when the locations are in their current place.
    virtual bool upgradeLocations() = 0;

protected:
    Poco::Util::Application& application() const { return *application_; }

private:
    Poco::Util::Application* application_;
};

} // namespace zarv
