/*
 * Creates user catalogs through VRIdentifierRegistry and checks what they hold at birth: plan
 * tables at their expected schema versions and file types taken from a definitions file.
 * FileTypesConfig puts other definitions in place, so it has to be constructed before create() is
 * called. The outcomes differ by input: unreadable text still gives a catalog, without types, a
 * bad entry is skipped on its own, and an empty array makes the creation fail.
 */
#include "CatalogTestProcess.h"
#include "FileTypeTestSupport.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/SchemaVersion.h"
#include "datastore/VRIdentifierRegistry.h"

#include <Poco/Data/Session.h>

using zarv::VRIdentifier;
using zarv::data::VRIdentifierRegistry;
using zarv::test::TraceCapture;
using zarv::test::FileTypesConfig;
using zarv::test::describeFileTypes;

namespace {

class PlanCatalogCreationTest : public ::testing::Test {
protected:
    // New ids for each call, so no test meets a catalog made by another.
    VRIdentifier create() { return registry.createUserDatabase(zarv::test::newVaultRingID(), zarv::newUserID(), ""); }

    // Opens the catalog anew and returns one line per type, with the fields separated by bars.
    std::vector<std::string> fileTypes(const VRIdentifier& identity)
    {
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        zarv::data::FileTypeStore store(&session);
        return describeFileTypes(store);
    }

    VRIdentifierRegistry& registry = *VRIdentifierRegistry::instance();
};

TEST_F(PlanCatalogCreationTest, ANewCatalogHoldsThePlanTablesAtTheirLatestVersionsAndTheBuiltInTypes)
{
    const VRIdentifier identity = create();
    ASSERT_TRUE(identity.isValid());
    Poco::Data::Session session = zarv::data::getBackupSession(identity);
    const std::pair<const char*, int> tables[] = {
        {"BackupPlan", 5},        {"FileType", 1},          {"FileExtension", 1},     {"ScheduleEntry", 1},
        {"FileTypeSelectionRule", 1}, {"FileSelectionRule", 2}, {"StorageDestination", 2},
    };
    for (const auto& [table, version] : tables)
        EXPECT_EQ(version, zarv::data::getSchemaVersion(table, session)) << table;
    const auto types = fileTypes(identity);
    ASSERT_EQ(3u, types.size());
    // Cuts the line after its last bar, so the list of extensions behind it is not compared.
    EXPECT_EQ("Movies|-1|2|1|", types[0].substr(0, types[0].rfind('|') + 1));
    EXPECT_EQ("Music|-1|2|1|", types[1].substr(0, types[1].rfind('|') + 1));
    EXPECT_EQ("Office Documents|0|4||", types[2].substr(0, types[2].rfind('|') + 1));
}

TEST_F(PlanCatalogCreationTest, AnUnreadableDefinitionsFileLeavesTheTypesEmpty)
{
    FileTypesConfig config("not json");
    const VRIdentifier identity = create();
    ASSERT_TRUE(identity.isValid());
    EXPECT_TRUE(fileTypes(identity).empty());
}

TEST_F(PlanCatalogCreationTest, AnEntryWithABadMemberIsSkippedWithItsMessage)
{
    TraceCapture trace;
    // Bad has the number 1 where policyParams must be a string; Good differs in having a string
    // there and an extension.
    FileTypesConfig config(R"([{"Bad": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": 1, "repDelta": 0}},
                               {"Good": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 0,
                                         "extensions": ["x"]}}])");
    const VRIdentifier identity = create();
    ASSERT_TRUE(identity.isValid());
    // The fault in one entry costs neither the next entry nor the catalog; the trace names the
    // entry and the member.
    EXPECT_EQ((std::vector<std::string>{"Good|0|2||x"}), fileTypes(identity));
    EXPECT_TRUE(trace.hasLine("File Type table configuration syntax error for Bad: policyParamsValue is not a string"));
}

TEST_F(PlanCatalogCreationTest, AnEmptyDefinitionsArrayFailsTheCreation)
{
    FileTypesConfig config("[]");
    const VRIdentifier identity = create();
    // A failed creation is reported through an invalid identity.
    EXPECT_FALSE(identity.isValid());
}

} // namespace
