#pragma once

// The agent program's start-up and stop sequence inside a test process:
// LibraryCore with the backup initializer, its subsystems, start-up and stop as
// the agent program runs them. The stop ends the process's shared timer for
// good, so a process starts it once.

#include "CatalogTestProcess.h"

#include "agent/BackupInitializer.h"
#include "agent/LibraryCore.h"
#include "utils/Folders.h"

#include <Poco/Util/Application.h>

#include <filesystem>

namespace zarv::test {

class AgentUnderTest : public Poco::Util::Application {
public:
    AgentUnderTest()
        : core_("backup", getLogPath(getDataPath()),
                {boost::shared_ptr<LibraryInitializer>(new BackupInitializer(*this))}) {}
    ~AgentUnderTest() override = default;

    void start() {
        init(ArgVec{std::filesystem::read_symlink("/proc/self/exe").string()});
        core_.initialize(*this);
        Poco::Util::Application::initialize(*this);
        core_.postInitialize(*this);
    }

    void stop() {
        core_.shutdown();
        Poco::Util::Application::uninitialize();
    }

private:
    LibraryCore core_;
};

// The process may hold one application: the catalog tests' one gives way.
struct WithoutCatalogTestApplication {
    WithoutCatalogTestApplication() { CatalogTestProcess::application.reset(); }
};

} // namespace zarv::test
