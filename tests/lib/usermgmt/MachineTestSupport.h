#pragma once

// Shared by the tests that play member machines of one pool (header only:
// every .cpp of this folder is a test program of its own). This process is
// set up as the agent sets itself up; another machine runs as a child process
// of the same test program with its own folders, hives and machine id.

#include "AgentSqliteSetUp.h"
#include "StorageServiceDouble.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"
#include "agent/BackupInitializer.h"
#include "network/NetworkSubsystem.h"
#include "utils/MachineIdentity.h"
#include "utils/NotificationCenter.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Process.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace zarv::test {

inline void startNotifications(Poco::Util::Application& application) {
    application.getSubsystem<backup::NotificationSubsystem>().initialize(application);
}

// The other machine: an application with the notification and network subsystems.
class MemberMachineApplication : public Poco::Util::Application {
public:
    MemberMachineApplication() {
        addSubsystem(new backup::NotificationSubsystem);
        addSubsystem(new network::backup::NetworkSubsystem);
    }
};

class AgentMachineApplication : public Poco::Util::Application {};

// This machine, for the whole test program: its own folders, hives and machine
// id, the agent's initializer and subsystems, a storage-service double that
// the other machine shares, and the trace log. Does nothing in a child process
// (childVariable set), which sets itself up as the other machine.
class AgentMachine : public ::testing::Environment {
public:
    explicit AgentMachine(const char* childVariable) : childVariable_(childVariable) {}

    void SetUp() override {
        if (std::getenv(childVariable_))
            return;
        Poco::Net::initializeSSL();
        folders = std::make_unique<XdgEnvironment>();
        setUpSqliteAsTheAgentDoes();
        getMachineID(true);
        application = new AgentMachineApplication;
        initializer = std::make_unique<BackupInitializer>(*application);
        initializer->initialize();
        startNotifications(*application);
        service = std::make_unique<StorageServiceDouble>();
        trace = std::make_unique<TraceCapture>();
    }

    static inline std::unique_ptr<XdgEnvironment> folders;
    static inline Poco::AutoPtr<AgentMachineApplication> application;
    static inline std::unique_ptr<BackupInitializer> initializer;
    static inline std::unique_ptr<StorageServiceDouble> service;
    static inline std::unique_ptr<TraceCapture> trace;

private:
    const char* childVariable_;
};

// Runs the disabled test `test` of this program in a child process whose
// environment names `file` in `variable`; gives the child's exit code.
inline int runOtherMachine(const std::string& variable, const std::string& file, const std::string& test) {
    Poco::Process::Env environment{{variable, file}};
    Poco::ProcessHandle child =
        Poco::Process::launch(std::filesystem::read_symlink("/proc/self/exe").string(),
                              {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, "", nullptr, nullptr,
                              nullptr, environment);
    return child.wait();
}

} // namespace zarv::test
