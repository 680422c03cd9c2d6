// One agent per user, and a data folder private to its user.

#include "AgentProcess.h"
#include "XdgEnvironment.h"

#include "datastore/VRIdentifierRegistry.h"
#include "utils/Folders.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace zarv::test {
namespace {

namespace fs = std::filesystem;

const char* const kStarted = "Scheduling the Task Scheduler Queue task...";

// The agents of one test share env_'s folders, and with them the lock file and the log. Each
// writes its console to an output file of its own, which is how a test tells them apart.
class AgentInstance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString())); }

    std::string output(const std::string& name) const { return env_.root() + "/" + name + "-output.txt"; }
    std::string alreadyRunningLine() const {
        return "zvrbackup is already running for this user (" + env_.configHome() + "/Harlix/zvrbackup.lock)";
    }

    // Contents of every database file of the data folder.
    static std::map<std::string, std::string> databases() {
        std::map<std::string, std::string> files;
        // The match may be anywhere in the path, so a companion such as x.db-journal is compared
        // too.
        for (const auto& entry : fs::recursive_directory_iterator(getDataPath()))
            if (entry.is_regular_file() && entry.path().string().find(".db") != std::string::npos)
                files[entry.path().string()] = readWholeFile(entry.path().string());
        return files;
    }

    // The second agent ends with 75 at once (the first runs until the test
    // stops it, so a second that waited for it would not end at all; the bound
    // is a loaded machine's), says why once on its console and once in the
    // log, and changes nothing else.
    void expectRefused(AgentProcess& second, const std::string& firstLog) const {
        EXPECT_EQ(75, second.waitForExit(std::chrono::seconds(20))) << second.output();
        EXPECT_LT(second.exitedAfter(), std::chrono::seconds(10));
        EXPECT_NE(std::string::npos, second.output().find(alreadyRunningLine())) << second.output();
        const std::string log = readWholeFile(agentLogPath());
        // Searching backwards from 0 can match only at the very start: the earlier log must still
        // be there unchanged, with new lines after it.
        EXPECT_EQ(0u, log.rfind(firstLog, 0)) << "the first agent's log was changed";
        EXPECT_EQ(1, count(log, alreadyRunningLine()));
        EXPECT_EQ(1, count(log, "*** Logger Startup ***")) << log;
    }

    // Counts matches that do not overlap, so "aa" is found once in "aaa". The part must not be
    // empty, or the search would never move on.
    static int count(const std::string& text, const std::string& part) {
        int found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++found;
        return found;
    }

    XdgEnvironment env_;
};

TEST_F(AgentInstance, ASecondAgentStartedLaterIsRefusedAndTheNextOneAfterAStopOrAKillRuns) {
    auto first = std::make_unique<AgentProcess>(output("first"));
    ASSERT_TRUE(waitForText(agentLogPath(), kStarted)) << first->output();
    const std::string firstLog = readWholeFile(agentLogPath());
    const auto databasesBefore = databases();

    AgentProcess second(output("second"));
    expectRefused(second, firstLog);
    EXPECT_EQ(databasesBefore, databases());

    // Registering the service is not a second agent: it must succeed while the first one still
    // holds the lock.
    AgentProcess registering(output("registering"), {"--registerService"});
    EXPECT_EQ(0, registering.waitForExit()) << registering.output();

    first->requestTermination(SIGTERM);
    ASSERT_EQ(0, first->waitForExit()) << first->output();
    first.reset();

    AgentProcess third(output("third"));
    // Waits on the agent's own output, because the shared log may still hold this line from the
    // first agent and would then match at once.
    ASSERT_TRUE(waitForText(output("third"), kStarted)) << third.output();
    // SIGKILL leaves the agent no chance to clean up, so the fourth start shows that a killed
    // agent does not block the next. Death by a signal is reported as 128 plus its number, 137
    // here.
    third.requestTermination(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, third.waitForExit());

    AgentProcess fourth(output("fourth"));
    ASSERT_TRUE(waitForText(output("fourth"), kStarted)) << fourth.output();
    fourth.requestTermination(SIGTERM);
    EXPECT_EQ(0, fourth.waitForExit()) << fourth.output();
}

TEST_F(AgentInstance, OfTwoAgentsStartedAtOnceExactlyOneRuns) {
    AgentProcess a(output("a"));
    AgentProcess b(output("b"));
    ASSERT_TRUE(waitForText(agentLogPath(), kStarted));
    AgentProcess* running = &a;
    AgentProcess* refused = &b;
    // Either agent may win the race. If the start line is missing from a's output, b is the one
    // that runs and the pointers change places.
    if (readWholeFile(output("a")).find(kStarted) == std::string::npos)
        std::swap(running, refused);
    EXPECT_EQ(75, refused->waitForExit(std::chrono::seconds(20))) << refused->output();
    EXPECT_NE(std::string::npos, refused->output().find(alreadyRunningLine())) << refused->output();
    EXPECT_EQ(1, count(readWholeFile(agentLogPath()), "*** Logger Startup ***"));

    running->requestTermination(SIGTERM);
    EXPECT_EQ(0, running->waitForExit()) << running->output();
}

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test
// fails here and the zeroed structure gives 0.
mode_t permissions(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

TEST_F(AgentInstance, TheDataFolderAndEverythingBelowItArePrivate) {
    // An earlier release's folder, open to others.
    const std::string dataFolder = env_.dataHome() + "/Harlix/Tessary";
    // The folder exists with 0755 before the agent starts, so the 0700 expected below must come
    // from the agent tightening a folder it did not make.
    fs::create_directories(dataFolder);
    ::chmod(dataFolder.c_str(), 0755);

    // This file is the signal from the agent to the test. It is written only once the catalog is
    // valid, so waiting for it covers both the start-up and the catalog's creation.
    const std::string created = env_.root() + "/catalog-created";
    AgentProcess agent(output("agent"), {}, [created] {
        // A catalog made by the running agent, as a new pool login makes it.
        if (waitForText(agentLogPath(), kStarted) &&
            data::VRIdentifierRegistry::instance()
                ->createUserDatabase(VaultRingID(createRandomUuidString()), newUserID(), "user@example.com")
                .isValid())
            writeWholeFile(created, "yes");
    });
    ASSERT_TRUE(waitForText(created, "yes")) << agent.output();
    agent.requestTermination(SIGTERM);
    ASSERT_EQ(0, agent.waitForExit()) << agent.output();

    EXPECT_EQ(0700u, permissions(dataFolder));
    EXPECT_EQ(0700u, permissions(dataFolder + "/logs"));
    // The machine-wide folders the catalog looks into are every user's.
    EXPECT_EQ(0755u, permissions(env_.dataDir() + "/Harlix"));
    EXPECT_EQ(0755u, permissions(env_.dataDir() + "/Harlix/Tessary"));
    // Counted so that an empty folder, for which the loop checks nothing, cannot pass. Subfolders
    // count as well as files.
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dataFolder)) {
        ++files;
        // No bit may be set for the group or for others: a file with 0640 would give 040 here.
        EXPECT_EQ(0u, permissions(entry.path().string()) & 077) << entry.path();
    }
    EXPECT_GE(files, 4) << "the agent wrote its log, the registry and a catalog";
}

} // namespace
} // namespace zarv::test
