/*
 * Runs the rule store against a database and checks the raw table rows after each change, so the
 * tests also see tombstones, the rows with isDeleted 1 that the store's lists leave out. The
 * fixture makes one plan before each test; add() stores rules under it and hands back the record
 * as the store completed it. Updates and deletions need such a completed record, because they
 * address the row by its ID.
 */
#include "PlanStoreTestSupport.h"

using zarv::data::BackupPlan;
using zarv::data::FileSelectionRule;
using zarv::data::FileSelectionRuleStore;

namespace {

class FileSelectionRuleStoreTest : public zarv::test::PlanStoreTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since addPlan() belongs to it.
        PlanStoreTest::SetUp();
        plan = addPlan("Plan");
    }

    // Stores a rule under the given owner, or under the fixture's plan when owner is null. A
    // failure is only an EXPECT, because ASSERT_TRUE cannot be used in a function that returns a
    // value.
    FileSelectionRule add(const std::string& text, bool isExclude = false, const BackupPlan* owner = nullptr)
    {
        FileSelectionRule rule;
        rule.rule = text;
        rule.isExclude = isExclude;
        EXPECT_TRUE(store.addFileSelectionRule(owner ? *owner : plan, rule)) << store.getLastError();
        return rule;
    }

    // Every row of the plan as "ID rule isExclude isDeleted", by rule text.
    std::vector<std::string> rows()
    {
        // There is no filter on isDeleted, so tombstones show up as well. A live exclude rule with
        // ID 7 reads "7|/data|1|0".
        return queryRows("SELECT ID, rule, isExclude, isDeleted FROM FileSelectionRule WHERE backupPlanGUID = '" +
                         plan.backupPlanGUID + "' ORDER BY rule");
    }

    BackupPlan plan;
    FileSelectionRuleStore store{&session};
};

TEST_F(FileSelectionRuleStoreTest, AddingReadsTheNewRowBackUnderTheGivenPlan)
{
    FileSelectionRule rule;
    // The plan passed to the call decides the owner; this value is overwritten.
    rule.backupPlanGUID = "ignored";
    rule.rule = "/home/user";
    rule.isExclude = true;
    ASSERT_TRUE(store.addFileSelectionRule(plan, rule));
    EXPECT_TRUE(rule.isValid());
    EXPECT_EQ(plan.backupPlanGUID, rule.backupPlanGUID);
    EXPECT_GT(rule.ID, 0);
    EXPECT_EQ((std::vector<std::string>{std::to_string(rule.ID) + "|/home/user|1|0"}), rows());
}

TEST_F(FileSelectionRuleStoreTest, AddingAnExistingTextReplacesTheRowUnderANewID)
{
    const FileSelectionRule first = add("/data", false);
    // The second add succeeds although the text is taken: the old row goes and the new one has its
    // own ID, so the ID in first no longer names a row.
    const FileSelectionRule second = add("/data", true);
    EXPECT_NE(first.ID, second.ID);
    EXPECT_EQ((std::vector<std::string>{std::to_string(second.ID) + "|/data|1|0"}), rows());

    ASSERT_TRUE(store.deleteFileSelectionRule(second));
    // A tombstone is replaced in the same way, which leaves a single live row.
    const FileSelectionRule revived = add("/data", false);
    EXPECT_NE(second.ID, revived.ID);
    EXPECT_EQ((std::vector<std::string>{std::to_string(revived.ID) + "|/data|0|0"}), rows());
}

TEST_F(FileSelectionRuleStoreTest, RenamingAndRenamingBackLeavesTheTombstoneOfTheLastFormerText)
{
    FileSelectionRule rule = add("A", false);
    const std::string id = std::to_string(rule.ID);

    // The row keeps its ID under the new text, and the former text A stays behind as a separate
    // tombstone.
    rule.rule = "B";
    rule.isExclude = true;
    ASSERT_TRUE(store.updateFileSelectionRule(rule)) << store.getLastError();
    auto now = rows();
    ASSERT_EQ(2u, now.size());
    // The tombstone's ID is not known here, so everything up to the first bar is cut off:
    // "12|A|0|1" becomes "A|0|1".
    EXPECT_EQ("A|0|1", now[0].substr(now[0].find('|') + 1)) << "tombstone A keeps the former mode";
    EXPECT_EQ(id + "|B|1|0", now[1]);

    // Text A is still held by its tombstone, which has to give way before the rule can take the
    // text again.
    rule.rule = "A";
    rule.isExclude = false;
    ASSERT_TRUE(store.updateFileSelectionRule(rule)) << store.getLastError();
    now = rows();
    ASSERT_EQ(2u, now.size());
    EXPECT_EQ(id + "|A|0|0", now[0]) << "the tombstone A was dropped, the rule kept its ID";
    EXPECT_EQ("B|1|1", now[1].substr(now[1].find('|') + 1));

    std::vector<FileSelectionRule> live;
    ASSERT_TRUE(store.getFileSelectionRules(plan.backupPlanGUID, live));
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ("A", live[0].rule);
}

TEST_F(FileSelectionRuleStoreTest, ChangingOnlyTheModeLeavesNoTombstone)
{
    FileSelectionRule rule = add("/x", false);
    rule.isExclude = true;
    ASSERT_TRUE(store.updateFileSelectionRule(rule));
    EXPECT_EQ((std::vector<std::string>{std::to_string(rule.ID) + "|/x|1|0"}), rows());
}

TEST_F(FileSelectionRuleStoreTest, ChangingATombstonesModeKeepsTheTombstone)
{
    FileSelectionRule rule = add("/x", false);
    ASSERT_TRUE(store.deleteFileSelectionRule(rule));
    rule.isExclude = true;
    // An update reaches a deleted row too, but changes only its mode; isDeleted stays 1.
    ASSERT_TRUE(store.updateFileSelectionRule(rule)) << store.getLastError();
    EXPECT_EQ((std::vector<std::string>{std::to_string(rule.ID) + "|/x|1|1"}), rows());
}

TEST_F(FileSelectionRuleStoreTest, RenamingToAnotherLiveRulesTextFailsAndChangesNothing)
{
    FileSelectionRule first = add("/one");
    add("/two");
    const auto before = rows();
    first.rule = "/two";
    EXPECT_FALSE(store.updateFileSelectionRule(first));
    EXPECT_NE(std::string::npos, store.getLastError().find("UNIQUE")) << store.getLastError();
    // No tombstone for "/one" may appear either: the failed rename leaves no part of its work
    // behind.
    EXPECT_EQ(before, rows());
}

TEST_F(FileSelectionRuleStoreTest, DeletedRulesAreOnlyFoundByTheirID)
{
    const FileSelectionRule kept = add("/kept");
    const FileSelectionRule gone = add("/gone");
    ASSERT_TRUE(store.deleteFileSelectionRule(gone));

    std::vector<FileSelectionRule> all;
    ASSERT_TRUE(store.getAllFileSelectionRules(all));
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(kept.ID, all[0].ID);

    FileSelectionRule found;
    // A lookup by ID still finds the tombstone, unlike the list above.
    ASSERT_TRUE(store.getFileSelectionRule(plan.backupPlanGUID, gone.ID, found));
    EXPECT_TRUE(found.isValid());
    EXPECT_EQ("/gone", found.rule);

    FileSelectionRule missing;
    // A missing row is not an error: the call returns true, and only isValid() tells the caller
    // that nothing was found.
    ASSERT_TRUE(store.getFileSelectionRule(plan.backupPlanGUID, gone.ID + 100, missing));
    EXPECT_FALSE(missing.isValid());
}

TEST_F(FileSelectionRuleStoreTest, TheSameTextMayBelongToTwoPlans)
{
    const BackupPlan other = addPlan("Other");
    add("/shared");
    // The text is unique within one plan, so the first plan's row is not replaced.
    add("/shared", false, &other);
    std::vector<FileSelectionRule> all;
    ASSERT_TRUE(store.getAllFileSelectionRules(all));
    EXPECT_EQ(2u, all.size());
}

TEST_F(FileSelectionRuleStoreTest, RecordsThatWereNotReadAreRefusedWithoutALastError)
{
    // This record never came from the store, so it has no ID to address a row with.
    FileSelectionRule unread;
    unread.backupPlanGUID = plan.backupPlanGUID;
    unread.rule = "/x";
    EXPECT_FALSE(store.updateFileSelectionRule(unread));
    EXPECT_FALSE(store.deleteFileSelectionRule(unread));
    EXPECT_FALSE(store.addFileSelectionRule(BackupPlan(), unread));
    // The refusals set no error text, so a caller has to go by the return value.
    EXPECT_EQ("", store.getLastError());
    EXPECT_TRUE(rows().empty());
}

TEST_F(FileSelectionRuleStoreTest, AnEmptyRuleTextViolatesNotNull)
{
    FileSelectionRule empty;
    // The empty text ends up as NULL in the column, which the table's constraint rejects.
    EXPECT_FALSE(store.addFileSelectionRule(plan, empty));
    EXPECT_NE(std::string::npos, store.getLastError().find("NOT NULL")) << store.getLastError();
}

} // namespace
