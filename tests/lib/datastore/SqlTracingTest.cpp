/*
 * Switches SQL tracing on through a registry value, runs statements through two pools on one
 * database and checks the .trace and .profile logs written beside it. The value is set before the
 * first pool is made, because it is read once per process. The logs are read after both pools are
 * gone, and the trace must hold the statements of both but nothing of the key.
 */
#include "../sqliteutils/SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "datastore/SqlTracing.h"
#include "datastore/VRSessionPool.h"
#include "utils/RegistrySettings.h"

#include <Poco/Data/Session.h>

#include <gtest/gtest.h>

#include <regex>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

struct TracedSchema {
    static bool createTables(Poco::Data::Session& session)
    {
        session << "CREATE TABLE IF NOT EXISTS traced(a INTEGER)", now;
        return true;
    }
};

// "sqlTracing" is read once per process, so this file holds the one test
// that runs with it set.
TEST(SqlTracingTest, TracingWritesTraceAndProfileLogsNamedAfterTheDatabase)
{
    test::XdgEnvironment env;
    ASSERT_TRUE(setMachineRegistryWord("sqlTracing", 1));
    ASSERT_TRUE(isSqlTracingEnabled());

    const std::string path = env.root() + "/traced.db";
    {
        VRSessionPool<TracedSchema> pool(path, test::kKeyA);
        Poco::Data::Session session = pool.get();
        session << "INSERT INTO traced VALUES(7)", now;
        // A second pool on the same path while the first is open: the logs must keep the
        // statements of both.
        VRSessionPool<TracedSchema> samePath(path, test::kKeyA);
        Poco::Data::Session other = samePath.get();
        other << "SELECT count(*) FROM traced", now;
    }

    const std::string trace = test::readFile(path + ".trace");
    EXPECT_NE(trace.find("INSERT INTO traced VALUES(7)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SELECT count(*) FROM traced\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("hexkey"), std::string::npos) << "the key statement runs before tracing starts";
    EXPECT_EQ(trace.find(test::kKeyA), std::string::npos);

    const std::string profile = test::readFile(path + ".profile");
    // The time differs from run to run, so only its form is matched.
    const std::regex insertLine("INSERT INTO traced VALUES\\(7\\) - [0-9]+ ms\n");
    EXPECT_TRUE(std::regex_search(profile, insertLine)) << profile;
    EXPECT_NE(profile.find("SELECT count(*) FROM traced - "), std::string::npos) << profile;
}

} // namespace
} // namespace zarv::data
