/*
 * Runs the real agent against a server double and follows a crash report from the fault to its
 * upload. A crashing agent leaves files with a common id in the crash folder; the next start sends
 * them and deletes them, while a failed or cancelled upload keeps them for a later start. The runs
 * of a test share one data folder, so each agent must have ended before its files are compared or
 * the next one starts.
 */
#include "AgentProcess.h"
#include "CrashReportServerDouble.h"
#include "XdgEnvironment.h"

#include "utils/CrashReporting.h"
#include "utils/Folders.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <thread>

namespace zarv::test {
namespace {

const std::string kScheduled = "Scheduling the Task Scheduler Queue task...";

// The crash folder's files by name, with their bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
    // Whole contents are kept, so comparing two of these maps finds missing, added and changed
    // files alike. The folder must exist, or the iterator throws.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readWholeFile(entry.path().string());
    return files;
}

// Waits on a thread of the agent until its start-up is done, then faults.
void crashOnceStarted() {
    // If the start-up line never comes there is no fault, and the test fails on the agent's exit
    // status instead.
    if (!waitForText(agentLogPath(), kScheduled))
        return;
    // The change is expected to be refused by now. If it were accepted, the printed line would
    // reach the agent's output, where the test looks for it.
    if (setCrashProperty("build_type", "Debug"))
        std::printf("build_type replaced after start-up\n");
    // Address 16 lies in the unmapped first page, so the write raises SIGSEGV. The volatile types
    // keep the compiler from removing it.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

class AgentCrash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString())); }

    // Starts the agent, waits for the end of its start-up and stops it; the
    // agent's output.
    std::string startAndStop() {
        // A log from an earlier run already holds the awaited line and would end the wait too
        // soon.
        std::filesystem::remove(logPath);
        AgentProcess agent(output);
        EXPECT_TRUE(waitForText(agentLogPath(), kScheduled)) << agent.output();
        agent.requestTermination(SIGTERM);
        EXPECT_EQ(0, agent.waitForExit()) << agent.output();
        return agent.output();
    }

    // Starts and stops the agent, which must send the one pending set to the
    // server exactly once and delete it; the bytes of the request's parts.
    std::vector<std::string> startSendingTheSet(const CrashReportServerDouble& server) {
        const std::string printed = startAndStop();
        EXPECT_NE(std::string::npos, printed.find("1 .dmp files in directory.\n")) << printed;
        EXPECT_TRUE(filesIn(crashFolder).empty());
        const auto requests = server.requests();
        std::vector<std::string> parts;
        // Only an expectation, because an ASSERT cannot be used in a function that returns a
        // value; hence the check before front().
        EXPECT_EQ(1u, requests.size());
        if (!requests.empty())
            for (const ReceivedFormPart& part : requests.front().parts)
                parts.push_back(part.bytes);
        return parts;
    }

    // Must be the first member: the paths below are worked out from the environment it sets up.
    XdgEnvironment env;
    std::string output = env.root() + "/agent-output.txt";
    std::string crashFolder = getDataPath() + "crash_zvrbackup";
    std::string logPath = agentLogPath(); // made here, so the agent and its test thread need not race to make it
};

TEST_F(AgentCrash, ACrashLeavesAReportSetThatTheNextStartSendsOnce) {
    AgentProcess crashing(output, {}, crashOnceStarted);
    EXPECT_EQ(128 + SIGSEGV, crashing.waitForExit()) << crashing.output();
    EXPECT_EQ(std::string::npos, crashing.output().find("build_type replaced"));

    const std::map<std::string, std::string> set = filesIn(crashFolder);
    ASSERT_EQ(3u, set.size()) << crashing.output();
    // The map is sorted, so its first name is the .dmp file, and dropping four characters leaves
    // the id: "ab.dmp" gives "ab". The counts below then show that the three files share it.
    const std::string id = set.begin()->first.substr(0, set.begin()->first.size() - 4);
    ASSERT_EQ(1u, set.count(id + ".dmp"));
    ASSERT_EQ(1u, set.count(id + ".info"));
    ASSERT_EQ(1u, set.count(id + ".log"));
    EXPECT_NE(std::string::npos, set.at(id + ".dmp").find("signal: SIGSEGV (11)"));
    // "Release" here also shows that the late change to "Debug" did not reach the report.
    EXPECT_EQ("application => zvrbackup\n"
              "application_version => 0.11.12619\n"
              "build_type => Release\n"
              "command_line => zvrbackup\n"
              "crash_path => " + crashFolder + "\n"
              "logfilepath => " + getLogPath(getDataPath()) + "\n",
              set.at(id + ".info"));
    const std::string& logCopy = set.at(id + ".log");
    EXPECT_NE(std::string::npos, logCopy.find("*** Logger Startup ***"));
    // The log may have grown after the copy was taken, so only its beginning is compared. This has
    // to come before the next start, which removes the log.
    EXPECT_EQ(logCopy, readWholeFile(logPath).substr(0, logCopy.size()));

    // With the server down, the agent starts as usual and keeps the set.
    {
        CrashReportServerDouble server;
        server.publish();
        // Published first and stopped afterwards, so the agent has a server to try and the upload
        // fails.
        server.stopListening();
        const std::string printed = startAndStop();
        EXPECT_TRUE(appearInOrder(printed, {"1 .dmp files in directory.", "Crash report upload failed: "}))
            << printed;
    }
    EXPECT_EQ(set, filesIn(crashFolder));

    CrashReportServerDouble server;
    server.publish();
    const std::vector<std::string> parts = startSendingTheSet(server);
    ASSERT_EQ(3u, parts.size());
    // The parts arrive as dump, info and log. Comparing inside EXPECT_TRUE keeps the bytes out of
    // a failure message.
    EXPECT_TRUE(set.at(id + ".dmp") == parts[0]);
    EXPECT_EQ(set.at(id + ".info"), parts[1]);
    EXPECT_TRUE(logCopy == parts[2]);
}

TEST_F(AgentCrash, AStopRequestEndsAnUploadToASilentServerAndTheNextStartSendsTheSet) {
    Poco::File(crashFolder).createDirectories();
    writeWholeFile(crashFolder + "/pending.dmp", "dump");
    // This set is made by hand without a .log file, so two parts are expected at the end instead
    // of three.
    writeWholeFile(crashFolder + "/pending.info", "application => zvrbackup\n");
    const std::map<std::string, std::string> set = filesIn(crashFolder);

    CrashReportServerDouble server;
    server.misbehave(Misbehaviour::Silent);
    server.publish();
    {
        AgentProcess agent(output);
        const auto uploading = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits up to 30 s for the server to hold a connection, so that the stop request arrives
        // during the upload and not before it.
        while (server.misbehavingConnections() == 0 && std::chrono::steady_clock::now() < uploading)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(1, server.misbehavingConnections()) << agent.output();
        const auto stopped = std::chrono::steady_clock::now();
        agent.requestTermination(SIGTERM);
        // Unstopped, the silent server would hold the start-up for 70 s.
        EXPECT_EQ(0, agent.waitForExit(std::chrono::seconds(20))) << agent.output();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
        EXPECT_TRUE(appearInOrder(agent.output(), {"1 .dmp files in directory.", "Crash report upload failed: cancelled"}))
            << agent.output();
    }
    // A cancelled upload must not cost the set: the same files with the same bytes are still
    // there.
    EXPECT_EQ(set, filesIn(crashFolder));

    server.behave();
    server.publish();
    const std::vector<std::string> parts = startSendingTheSet(server);
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ("dump", parts[0]);
}

TEST_F(AgentCrash, WithoutADataFolderTheStartEndsBeforeAnyCrashFolder) {
    const std::string notAFolder = env.root() + "/not-a-folder";
    writeWholeFile(notAFolder, "");
    // The data home is now a plain file, so no folder can be made below it and getDataPath returns
    // an empty path. It must be set before the agent starts, which inherits it.
    ASSERT_EQ(0, ::setenv("XDG_DATA_HOME", notAFolder.c_str(), 1));
    ASSERT_EQ("", getDataPath());

    AgentProcess agent(output);
    EXPECT_NE(0, agent.waitForExit());
    EXPECT_NE(std::string::npos, agent.output().find("Failed to create the crash folder")) << agent.output();
    // Added to an empty data path, the crash folder's name would be relative, so this looks for it
    // in the working directory.
    EXPECT_FALSE(Poco::File("crash_zvrbackup").exists());
}

} // namespace
} // namespace zarv::test
