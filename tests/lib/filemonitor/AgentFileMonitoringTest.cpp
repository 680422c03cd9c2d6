/*
 * Starts the built agent as a process of its own and judges it by its log, its exit code and the
 * catalog rows it leaves. Each case prepares a plan and a folder tree first, because the agent
 * scans at start, then waits for a log line before it stops the agent.
 */
#include "FileMonitorTestSupport.h"
#include "RunningAgent.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zarv::test {
namespace {

class AgentFileMonitoring : public ::testing::Test {
protected:
    // Each case's agent starts on this case's identities only, with a log of its own.
    void SetUp() override {
        // Skipping in SetUp also skips the case's body, so a missing agent does not count as a
        // failure.
        if (!Poco::File(agentExecutable()).exists())
            GTEST_SKIP() << "the agent is not built at " << agentExecutable();
        forgetEveryIdentity();
        std::filesystem::remove(agentLogPath());
    }

    void TearDown() override { forgetEveryIdentity(); }

    TemporaryTree tree;
};

TEST_F(AgentFileMonitoring, TheAgentScansItsIdentitiesPlansAtStart) {
    PlanCatalog catalog;
    catalog.addRule(tree.path("data"));
    FileTreeBuilder(tree.root()).file("data/sub/a.txt", "a");
    RunningAgent agent;
    // Waiting for the closing line ensures that the stop below cannot cut the scan short before
    // the rows are written.
    ASSERT_TRUE(waitForAgentLog("file scanning took  ")) << agentLog();
    EXPECT_TRUE(agentLogShows("FileSelectionRule::fileScan full scanning " + tree.path("data/")));
    EXPECT_EQ(0, agent.stop()) << agentLog();
    EXPECT_TRUE(catalog.row(tree.path("data/sub/a.txt")).isValid());
    EXPECT_TRUE(catalog.row(tree.path("data/sub/")).isValid());
}

TEST_F(AgentFileMonitoring, AStopDuringTheScanEndsPromptly) {
    PlanCatalog catalog;
    catalog.addRule(tree.path("data"));
    FileTreeBuilder files(tree.root());
    // 400 folders of 50 files make 20000 entries, meant to keep the walk busy when the stop
    // arrives.
    for (int folder = 0; folder < 400; ++folder)
        for (int file = 0; file < 50; ++file)
            files.file("data/d" + std::to_string(folder) + "/f" + std::to_string(file), "");
    RunningAgent agent;
    ASSERT_TRUE(waitForAgentLog("FileSelectionRule::fileScan full scanning")) << agentLog();
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(0, agent.stop()) << agentLog();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    const std::string log = agentLog();
    const auto abort = log.find("BackupPlan::processFolderImpl noticed abort flag, bailing");
    const auto scanned = log.find("file scanning took  ");
    // A fast scan may finish before the stop, and then there is no abort line to check. If only
    // the closing line is missing, scanned is npos, the largest value, and the comparison still
    // holds.
    if (abort != std::string::npos) // the walk was stopped before it ended
        EXPECT_LT(abort, scanned) << log;
}

} // namespace
} // namespace zarv::test
