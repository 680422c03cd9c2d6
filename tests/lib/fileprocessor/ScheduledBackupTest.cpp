// Slow: the agent program itself, with a plan on a 1-minute interval
// schedule, backs the plan up into the storage double program.

#include "AgentProcess.h"
#include "BackupCatalogSeeder.h"
#include "FileTreeBuilder.h"
#include "StorageDoubleProgram.h"

#include <chrono>
#include <thread>

namespace zarv::test {
namespace {

TEST(ScheduledBackupTest, TheAgentProgramBacksAPlanUpOnItsIntervalSchedule) {
    StorageDoubleProgram storage(CatalogTestProcess::folders->root() + "/storage", StorageDoubleProgram::freePort());
    BackupCatalogSeeder seed(storage.start({"scheduled:secret"}).front());
    const std::string plan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("every minute"));
    seed.catalog->setSchedule(plan, data::ScheduleEntry::kInterval, {1});
    FileTreeBuilder tree(CatalogTestProcess::folders->root() + "/tree");
    tree.file("data/text", 3 * FileTreeBuilder::kMiB, FileTreeBuilder::Content::Compressible, 1);
    tree.file("data/sub/bytes", FileTreeBuilder::kMiB + 1, FileTreeBuilder::Content::Incompressible, 2);
    seed.addTree(plan, tree.path("data"));
    CatalogTestProcess::application.reset(); // the agent's application is the process's only one

    AgentProcess agent(CatalogTestProcess::folders->root() + "/agent.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (seed.count("StoredFileVersion WHERE status = 2") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2, seed.count("StoredFileVersion WHERE status = 2")) << readWholeFile(agentLogPath());
    EXPECT_LT(0, seed.count("ChunkInfo"));
    agent.requestTermination(SIGTERM);
    EXPECT_EQ(0, agent.waitForExit()) << agent.output();
}

} // namespace
} // namespace zarv::test
