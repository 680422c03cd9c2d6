// The agent, forked as the executable runs it, announces both purge timers at
// start and stops in order.

#include "AgentProcess.h"
#include "XdgEnvironment.h"

#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

namespace zarv::test {
namespace {

TEST(AgentTimers, TheAgentAnnouncesThePurgesAtStartAndStopsInOrder) {
    XdgEnvironment env;
    // The GUID is in the registry before the agent process is created, so it is already there when
    // the agent starts.
    ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
    AgentProcess agent(env.root() + "/agent-output.txt");
    ASSERT_TRUE(agent.started());
    // This is the last start-up line the order check below asks for. Sending SIGTERM before it
    // appears could stop the agent in the middle of its start, with an announcement still
    // unwritten.
    ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent.output();
    agent.requestTermination(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();
    // Read after the exit, because the Uninitializing lines are written while the agent stops.
    const std::string log = readWholeFile(agentLogPath());
    EXPECT_TRUE(appearInOrder(log, {"Initializing subsystem: StatusSubsystem", "Alerts maintenance will occur on ",
                                    ", and daily thereafter.", "Event log maintenance will occur on ",
                                    ", and daily thereafter.", "Scheduling the Task Scheduler Queue task...",
                                    "Uninitializing subsystem: StatusSubsystem",
                                    "Uninitializing subsystem: NotificationSubsystem"}))
        << log;
}

} // namespace
} // namespace zarv::test
