#pragma once

#include <Poco/Util/Subsystem.h>

namespace zarv {

// Serves the local UI API on the loopback interface.
class UIAPISubSystem : public Poco::Util::Subsystem {
public:
    UIAPISubSystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    ~UIAPISubSystem() override;
};

} // namespace zarv
