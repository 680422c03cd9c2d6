#pragma once

#include "ui_api/UIRequestHandlerFactory.h"

#include <Poco/ThreadPool.h>
#include <boost/signals2/connection.hpp>
#include <Poco/Util/Subsystem.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zarv {

namespace ui_api {
class UiApiServer;
}

// Serves the local UI API on the loopback interface.
class UIAPISubSystem : public Poco::Util::Subsystem {
public:
    UIAPISubSystem();
    // For tests and benchmarks: the factory gets these registrations too.
    explicit UIAPISubSystem(std::vector<ui_api::UIRequestHandlerFactory::Registration> extraRoutes);

    const char* name() const override;
    // Binds 127.0.0.1 on "fixedPortNumber" (or a free port), publishes the
    // port in "portNumber" and starts serving, over HTTPS when "UseHTTP" is 0.
    void initialize(Poco::Util::Application& app) override;
    // Also connects the session table to vaultringRemoved: a removed
    // identity's sessions end with its catalog.
    // Stops the server and waits for its threads, then writes 0 to
    // "portNumber" when it still names this server's port; nothing without
    // a server.
    void uninitialize() override;

    // The bound port; 0 before initialize.
    std::uint16_t port() const { return port_; }

protected:
    // Releases the server, then the thread pool.
    ~UIAPISubSystem() override;

private:
    void withdrawPublishedPort();

    Poco::ThreadPool threadPool_;
    std::unique_ptr<ui_api::UiApiServer> server_; // empty until initialize
    std::vector<ui_api::UIRequestHandlerFactory::Registration> extraRoutes_;
    std::uint16_t port_ = 0;
    boost::signals2::scoped_connection vaultringRemovedConnection_;
};

} // namespace zarv
