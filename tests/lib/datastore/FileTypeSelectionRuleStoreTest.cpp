/*
 * Checks the store that keeps one version policy per pair of plan and file type. Rules are built
 * by the fixture's helper, saved, and compared both through the store and as raw rows. No plan or
 * file type is created first; the pairs are just values.
 */
#include "PlanStoreTestSupport.h"

using zarv::data::FileTypeSelectionRule;
using zarv::data::FileTypeSelectionRuleStore;

namespace {

class FileTypeSelectionRuleStoreTest : public zarv::test::PlanStoreTest {
protected:
    FileTypeSelectionRule rule(const std::string& plan, int fileTypeID, int policy, const std::string& params)
    {
        FileTypeSelectionRule r;
        r.backupPlanGUID = plan;
        r.fileTypeID = fileTypeID;
        r.versionPolicyType = policy;
        r.versionPolicyParams = params;
        return r;
    }

    FileTypeSelectionRuleStore store{&session};
};

TEST_F(FileTypeSelectionRuleStoreTest, SavingAgainReplacesThePairsRule)
{
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("a", 1, 2, "3")));
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("a", 1, 4, "7")));
    // One row remains: the second save overwrote policy 2 with "3" by policy 4 with "7".
    EXPECT_EQ((std::vector<std::string>{"a|1|4|7"}), queryRows("SELECT * FROM FileTypeSelectionRule"));

    FileTypeSelectionRule read;
    ASSERT_TRUE(store.getFileTypeSelectionRule("a", 1, read));
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(4, read.versionPolicyType);
    EXPECT_EQ("7", read.versionPolicyParams);
}

TEST_F(FileTypeSelectionRuleStoreTest, EmptyParametersAreStoredAsAnEmptyText)
{
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("a", 1, 2, ""))) << store.getLastError();
    // typeof() tells an empty text from NULL, which would read "null|".
    EXPECT_EQ((std::vector<std::string>{"text|"}),
              queryRows("SELECT typeof(versionPolicyParams), versionPolicyParams FROM FileTypeSelectionRule"));
    FileTypeSelectionRule read;
    ASSERT_TRUE(store.getFileTypeSelectionRule("a", 1, read));
    EXPECT_EQ("", read.versionPolicyParams);
}

TEST_F(FileTypeSelectionRuleStoreTest, TheListHoldsEveryPlansRulesAndDeletionTakesOnePair)
{
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("a", 1, 2, "")));
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("a", 2, 2, "")));
    ASSERT_TRUE(store.saveFileTypeSelectionRule(rule("b", 1, 3, "")));
    std::vector<FileTypeSelectionRule> all;
    ASSERT_TRUE(store.getFileTypeSelectionRules(all));
    EXPECT_EQ(3u, all.size());

    // Only plan and type select the row; policy 0 here does not match the stored 2, and the row
    // still goes.
    ASSERT_TRUE(store.deleteFileTypeSelectionRule(rule("a", 1, 0, "")));
    ASSERT_TRUE(store.deleteFileTypeSelectionRule(rule("a", 9, 0, ""))) << "an absent rule";
    FileTypeSelectionRule read;
    ASSERT_TRUE(store.getFileTypeSelectionRule("a", 1, read));
    // Reading an absent pair succeeds and leaves the record invalid.
    EXPECT_FALSE(read.isValid());
    EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM FileTypeSelectionRule"));
    // Neither saving nor deleting these rules sets the IsDirty key.
    EXPECT_EQ("<absent>", keyValue("IsDirty"));
}

} // namespace
