/*
 * Runs the built agent as a child process in the folders of an XdgEnvironment and judges it from
 * outside, by its log file, captured output, exit code and the files and registry values it leaves
 * behind. A test that wants a running agent stores a machine id first, waits for the scheduler
 * line in the log, asks for termination and then compares the log with the expected order. Other
 * tests take the paths on which the program ends by itself: no machine id, a failed move of old
 * data, or a service command. The second fixture runs the preparation program under a strict umask
 * and looks at its result as another user.
 */
#include "AgentProcess.h"
#include "NobodyChild.h"
#include "XdgEnvironment.h"

#include "utils/Folders.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {
namespace {

using std::chrono::milliseconds;

// The order is part of the test: subsystems are expected to initialize in this sequence and to
// uninitialize in the reverse one.
const std::vector<std::string> kSubsystemNames = {
    "NotificationSubsystem", "BackupAlertsSubsystem", "NetworkManager", "FileProcessor", "Recovery",
    "UIAPI", "SchedulerSubsystem", "FileManagement", "StatusSubsystem"};

// The vector is taken by value, so the loop edits a copy and kSubsystemNames stays as it is.
std::vector<std::string> prefixed(const std::string& prefix, std::vector<std::string> names) {
    for (std::string& name : names)
        name = prefix + name;
    return names;
}

// True when both steps report Ok. If the key cannot be created, the && chain ends before anything
// is written.
bool setMachineDword(const std::string& name, std::uint32_t value) {
    platform::RegistryKey key;
    return platform::RegistryKey::create(platform::Hive::Machine, kProductRegistryKey, key) ==
               platform::RegistryStatus::Ok &&
           key.setValue(name, platform::RegistryValue::dword(value)) == platform::RegistryStatus::Ok;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own env_, which
// exists before the test body starts an agent.
class AgentStartup : public ::testing::Test {
protected:
    // A failed ASSERT leaves this helper but not the test that called it, so the test body would
    // still run on and report its own failures.
    void prepareMachineID() { ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString())); }
    std::string outputPath() const { return env_.root() + "/agent-output.txt"; }
    bool logExists() const { return Poco::File(agentLogPath()).exists(); }

    XdgEnvironment env_;
};

TEST_F(AgentStartup, StartsInOrderAndStopsOnTermination) {
    prepareMachineID();
    AgentProcess agent(outputPath());
    ASSERT_TRUE(agent.started());
    // This is the last start entry in the list below. Waiting for it keeps the signal from
    // arriving while subsystems are still being initialized.
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();

    agent.requestTermination(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();

    // Read after waitForExit, when the uninitializing lines have been written too.
    const std::string log = readWholeFile(agentLogPath());
    // The heap limit entry ends in a newline to pin down the whole number; without it, 10485760
    // would match as well. The value is the one logged when no sqliteHeapLimit has been stored.
    std::vector<std::string> expected = {"*** Logger Startup ***",
                                         "Log file path: " + agentLogPath(),
                                         "calling initializeNetwork",
                                         "calling initializeSSL",
                                         "calling sqlite3_config - enabling URI filenames",
                                         "calling registerConnector",
                                         "calling sqlite3_soft_heap_limit64 - setting value to 1048576\n",
                                         "calling loadConfiguration",
                                         "DataPath: " + getDataPath(),
                                         "calling ServerApplication::initialize"};
    for (const std::string& line : prefixed("Initializing subsystem: ", kSubsystemNames))
        expected.push_back(line);
    expected.push_back("Scheduling the Task Scheduler Queue task...");
    // Reversed, the list starts with StatusSubsystem, the last one up, and ends with
    // NotificationSubsystem, the first one up.
    const std::vector<std::string> reversed(kSubsystemNames.rbegin(), kSubsystemNames.rend());
    for (const std::string& line : prefixed("Uninitializing subsystem: ", reversed))
        expected.push_back(line);
    EXPECT_TRUE(appearInOrder(log, expected)) << log;
}

TEST_F(AgentStartup, InterruptStopsInOrderToo) {
    prepareMachineID();
    AgentProcess agent(outputPath());
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();
    agent.requestTermination(SIGINT);
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();
    // Checking both ends of the reversed list is enough here, as the full order is covered by the
    // SIGTERM test.
    EXPECT_TRUE(appearInOrder(readWholeFile(agentLogPath()), {"Uninitializing subsystem: StatusSubsystem",
                                                              "Uninitializing subsystem: NotificationSubsystem"}));
}

TEST_F(AgentStartup, WithoutMachineIdTheStartEndsAfterAboutOneSecond) {
    AgentProcess agent(outputPath());
    // No machine id was prepared and no signal is sent: the agent has to end by itself with this
    // code.
    EXPECT_EQ(78, agent.waitForExit()) << agent.output();
    // The bound lies below the second in the test's name, so a slightly short measurement passes.
    // There is no upper bound that a slow machine could break.
    EXPECT_GE(agent.exitedAfter(), milliseconds(800));
    const std::string log = readWholeFile(agentLogPath());
    EXPECT_NE(std::string::npos, log.find("Failed to retrieve machineID, system borked.")) << log;
    EXPECT_EQ(std::string::npos, log.find("calling ServerApplication::initialize"));
    EXPECT_NE(std::string::npos, agent.output().find("failed to read machineID"));
}

TEST_F(AgentStartup, StartupDelayAndHeapLimitComeFromTheMachineSettings) {
    prepareMachineID();
    ASSERT_TRUE(setMachineDword("startupDelay", 1500));
    // More than 16 bits: both values are read as full DWORDs.
    ASSERT_TRUE(setMachineDword("sqliteHeapLimit", 70000));

    AgentProcess agent(outputPath());
    ASSERT_TRUE(waitForText(agentLogPath(), "*** Logger Startup ***"));
    // The clock is read after the first log line was seen, so polling can only lengthen the
    // measured time. The delay must therefore come before the logger starts.
    EXPECT_GE(std::chrono::steady_clock::now() - agent.startedAt(), milliseconds(1500));
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();
    agent.requestTermination();
    EXPECT_EQ(0, agent.waitForExit());
    // Cut to 16 bits, 70000 would be logged as 70000 - 65536 = 4464.
    EXPECT_NE(std::string::npos,
              readWholeFile(agentLogPath()).find("calling sqlite3_soft_heap_limit64 - setting value to 70000\n"));
}

TEST_F(AgentStartup, FailedMoveOfOldLocationsEndsTheStartBeforeLogging) {
    prepareMachineID();
    // A file where the moved folder has to go makes the move fail.
    const std::string legacy = getLegacyDataPath();
    Poco::File(legacy + "blocked/").createDirectories();
    writeWholeFile(legacy + "blocked/data.db", "x");
    writeWholeFile(getDataPath() + "blocked", "in the way");

    AgentProcess agent(outputPath());
    EXPECT_EQ(78, agent.waitForExit()) << agent.output();
    const std::string output = agent.output();
    // The messages are looked for in the captured output because the start ends before there is a
    // log file.
    EXPECT_TRUE(appearInOrder(output, {"Caught exception ", "Failed to upgrade locations, bailing."})) << output;
    EXPECT_FALSE(logExists());
    std::uint16_t upgradeDone = 0;
    // The return value is what counts: false means that no upgradeDone value could be read, so the
    // failed move was not recorded as done.
    EXPECT_FALSE(getUserRegistryWord("upgradeDone", upgradeDone));
    // Left in place for the next start to try again.
    EXPECT_TRUE(Poco::File(legacy + "blocked/data.db").exists());
}

TEST_F(AgentStartup, RegisteringTheServiceRunsNoStartupStep) {
    // No machine id is prepared, so exit code 0 also shows that registering does not depend on
    // one.
    AgentProcess registering(outputPath(), {"--registerService", "--startup=automatic", "--displayName=Backup"});
    EXPECT_EQ(0, registering.waitForExit()) << registering.output();
    const std::string units = env_.configHome() + "/systemd/user/";
    EXPECT_TRUE(Poco::File(units + "zvrbackup.service").exists());
    EXPECT_TRUE(Poco::File(units + "default.target.wants/zvrbackup.service").exists());
    EXPECT_FALSE(logExists());
    std::uint16_t upgradeDone = 0;
    EXPECT_FALSE(getUserRegistryWord("upgradeDone", upgradeDone));

    // A second process in the same environment, so it finds the unit that the first one wrote.
    AgentProcess unregistering(outputPath(), {"--unregisterService"});
    EXPECT_EQ(0, unregistering.waitForExit()) << unregistering.output();
    EXPECT_FALSE(Poco::File(units + "zvrbackup.service").exists());
    EXPECT_FALSE(logExists());
}

TEST_F(AgentStartup, UnknownStartupModeIsAConfigurationError) {
    AgentProcess agent(outputPath(), {"--registerService", "--startup=sometimes"});
    EXPECT_EQ(78, agent.waitForExit()) << agent.output();
    // The bad mode has to be rejected before the unit file is written.
    EXPECT_FALSE(Poco::File(env_.configHome() + "/systemd/user/zvrbackup.service").exists());
}

// <build>/src/<relative>, for a test executable below <build>/tests/.
std::string builtProgram(const std::string& relative) {
    // For example, /b/tests/agent/t with "agent/zvrbackup-prepare" gives
    // /b/src/agent/zvrbackup-prepare. Searching from the right keeps an earlier "/tests/" in the
    // build path from being taken for the split point.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind("/tests/")) + "/src/" + relative;
}

// The command's standard output and error, and its exit code.
std::string outputOf(const std::string& command, int& code) {
    std::string output;
    // The command goes through the shell, and the appended redirection puts error text into the
    // same string as normal output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        code = -1;
        return output;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // The pipe has been read to its end by now, so the child cannot be stuck writing while pclose
    // waits for it.
    const int status = ::pclose(pipe);
    // A normal exit gives 0 to 255, so -1 stands apart for a command that was killed by a signal
    // or could not be started.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// fails a comparison with a mode such as 0755.
mode_t modeOf(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The installer's preparation run as root under the strictest umask, then
// another user of the machine.
class MachinePreparedUnderAStrictUmask : public AgentStartup {
protected:
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so the tests
    // below run only where switching to the other user is possible.
    void SetUp() override {
        const std::string reason = NobodyChild::cannotSwitchReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        // The machine-wide configuration folder stands for /etc/xdg, which
        // every user may pass through.
        std::filesystem::permissions(env_.root(), std::filesystem::perms(0755));
        std::filesystem::permissions(env_.configDir(), std::filesystem::perms(0755));
    }

    std::string hiveFolder() const { return env_.configDir() + "/Harlix"; }

    // The machine id the preparation printed.
    std::string prepare() {
        // The child inherits this umask, under which a plain mkdir with 0777 would give 0700. It
        // applies to the whole process, so it is put back before anything else creates files.
        const mode_t saved = ::umask(077);
        int code = 0;
        std::string id = outputOf(builtProgram("agent/zvrbackup-prepare"), code);
        ::umask(saved);
        EXPECT_EQ(0, code) << id;
        // Drops the single line end, leaving the bare id for comparison.
        if (!id.empty() && id.back() == '\n')
            id.pop_back();
        return id;
    }

    // What the registry tool prints to another user asking for the machine id.
    std::string machineIdReadByAnotherUser(int& code) {
        // setpriv changes user and group and clears the supplementary groups, so no group of the
        // calling root can grant the access being tested.
        const std::string user = std::to_string(NobodyChild::kUid);
        return outputOf("/usr/bin/setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " +
                            builtProgram("zvrreg/zvrreg") + " get machine '" + kProductRegistryKey + "' machineGUID",
                        code);
    }
};

TEST_F(MachinePreparedUnderAStrictUmask, ItsFolderIsReadByEveryUserWhoseAgentThenStarts) {
    const std::string id = prepare();
    // A UUID in text form has 32 hex digits and 4 hyphens.
    ASSERT_EQ(36u, id.size()) << id;
    EXPECT_EQ(0755u, modeOf(hiveFolder()));
    EXPECT_EQ(0644u, modeOf(hiveFolder() + "/machine.hive"));

    int code = -1;
    EXPECT_EQ(id + "\n", machineIdReadByAnotherUser(code));
    EXPECT_EQ(0, code);

    // That user's own folders are theirs (the log's path makes the data folder).
    const std::string log = agentLogPath();
    // The iterator yields what is below a folder but not the folder itself, hence the separate
    // chown of top. This has to follow the steps that create files as root.
    for (const std::string& top : {env_.dataHome(), env_.configHome(), env_.dataDir()}) {
        ASSERT_EQ(0, ::chown(top.c_str(), NobodyChild::kUid, NobodyChild::kUid)) << top;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            ASSERT_EQ(0, ::chown(entry.path().c_str(), NobodyChild::kUid, NobodyChild::kUid)) << entry.path();
    }
    AgentProcess agent(outputPath(), {}, {}, NobodyChild::kUid);
    ASSERT_TRUE(waitForText(log, "Scheduling the Task Scheduler Queue task...")) << agent.output();
    agent.requestTermination();
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();
}

TEST_F(MachinePreparedUnderAStrictUmask, AnExistingFolderKeepsItsModeUntilItsOwnerOpensIt) {
    // The folder must exist before prepare() runs, since the test is about the preparation leaving
    // its mode alone.
    ASSERT_EQ(0, ::mkdir(hiveFolder().c_str(), 0700));
    const std::string id = prepare();
    EXPECT_EQ(0700u, modeOf(hiveFolder()));
    int code = -1;
    // Mode 0700 stops other users at the folder, whatever the mode of the hive file inside it.
    EXPECT_EQ("zvrreg: access denied\n", machineIdReadByAnotherUser(code));
    EXPECT_NE(0, code);

    // The mending the README gives for such a machine.
    ASSERT_EQ(0, ::chmod(hiveFolder().c_str(), 0755));
    // Opening the folder is enough, so the hive file itself was already readable by others.
    EXPECT_EQ(id + "\n", machineIdReadByAnotherUser(code));
    EXPECT_EQ(0, code);
}

} // namespace
} // namespace zarv::test
