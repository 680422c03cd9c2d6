#pragma once

#include "agent/AgentInstance.h"
#include "agent/LibraryCore.h"
#include "agent/ServiceApplication.h"

#include <memory>
#include <string>
#include <vector>

namespace zarv {

// The agent's application: prepares the process, starts the subsystems,
// waits for a termination request and stops everything in order.
class BackupDaemon : public ServiceApplication {
public:
    BackupDaemon();
    ~BackupDaemon() override;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;
    // One agent per user: a second one ends here, before it touches anything.
    int prepareToRun() override;

private:
    std::unique_ptr<AgentInstanceLock> instanceLock_;
    std::unique_ptr<LibraryCore> core_;
};

} // namespace zarv
