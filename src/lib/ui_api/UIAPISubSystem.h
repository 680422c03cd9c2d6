#pragma once

#include <Poco/ThreadPool.h>
#include <Poco/Util/Subsystem.h>

#include <memory>

namespace Poco::Net {
class HTTPServer;
}

namespace zarv {

// Serves the local UI API on the loopback interface.
class UIAPISubSystem : public Poco::Util::Subsystem {
public:
    UIAPISubSystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

protected:
    // Releases the server, then the thread pool.
    ~UIAPISubSystem() override;

private:
    Poco::ThreadPool threadPool_;
    std::shared_ptr<Poco::Net::HTTPServer> server_; // empty until initialize
};

} // namespace zarv
