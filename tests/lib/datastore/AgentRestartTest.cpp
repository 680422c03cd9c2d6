/*
 * Checks that data written by the library outlives a full run of the real agent. The test process
 * creates two identities in one pool and marks their catalogs, then launches the agent, waits
 * until it is up and stops it. Afterwards it reads the registry and both catalogs again through
 * newly opened databases.
 */
#include "AgentLaunch.h"
#include "CatalogTestProcess.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/KeyValueStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/VRIdentifierRegistry.h"
#include "utils/Folders.h"

#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/Process.h>

using namespace Poco::Data::Keywords;
using zarv::VRIdentifier;
using zarv::data::KeyValueStore;

namespace {

using zarv::test::agentExecutable;
using zarv::test::waitForAgentLog;

TEST(AgentRestartTest, TheRegistryAndTheCatalogsSurviveAStartAndStopOfTheAgent) {
    const std::string agent = agentExecutable();
    // The agent is a separate program, so a build without it skips this test rather than failing.
    if (!Poco::File(agent).exists()) {
        GTEST_SKIP() << "the agent is not built at " << agent;
    }
    auto& registry = *zarv::data::VRIdentifierRegistry::instance();
    const zarv::VaultRingID pool = zarv::test::newVaultRingID();
    const std::vector<VRIdentifier> identities = {
        registry.createUserDatabase(pool, zarv::newUserID(), "first@example.com"),
        registry.createUserDatabase(pool, zarv::newUserID(), "second@example.com"),
    };
    for (const VRIdentifier& identity : identities) {
        ASSERT_TRUE(identity.isValid());
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        // The marker is the identity's own text, so catalogs mixed up with each other would be
        // noticed too.
        ASSERT_TRUE(KeyValueStore(&session).setValue("marker", identity.toString(), false));
    }

    Poco::ProcessHandle running = Poco::Process::launch(agent, {});
    const bool started = waitForAgentLog("Scheduling the Task Scheduler Queue task...");
    // Sent before the result of the wait is checked, so an agent that never logged the line is
    // asked to stop as well.
    Poco::Process::requestTermination(running.id());
    EXPECT_TRUE(started);
    EXPECT_EQ(0, running.wait());

    Poco::Data::Session registrySession = zarv::data::openBackupRegistryDatabase();
    EXPECT_EQ(2, zarv::data::getSchemaVersion("Vaultrings", registrySession));
    int rows = 0;
    std::string poolText = pool.toString();
    // The pool id is new in this test, so only the two identities created above can match.
    registrySession << "SELECT COUNT(*) FROM Vaultrings WHERE vaultringID = ?", use(poolText), into(rows), now;
    EXPECT_EQ(2, rows);
    for (const VRIdentifier& identity : identities) {
        Poco::Data::Session own = zarv::data::openBackupDatabase(identity);
        std::string marker;
        EXPECT_TRUE(KeyValueStore(&own).getValue("marker", marker, ""));
        EXPECT_EQ(identity.toString(), marker);
        EXPECT_TRUE(registry.isLocalIdentifier(identity));
    }
}

} // namespace
