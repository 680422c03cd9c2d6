/*
 * Checks which paths and file names the selection rules let through, from a single rule up to
 * plans loaded from a catalog. The path tests work on a real temporary tree, because a rule naming
 * an existing file matches differently from one naming a folder or nothing yet. The type tests
 * build plans in memory and need no tree. The last test stores rows first, loads them through
 * BackupPlanList, and then asks the loaded plan about paths and types together.
 */
#include "FileMonitorTestSupport.h"
#include "TraceCapture.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/PathText.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarv::test {
namespace {

using vrfm::FileSelectionRule;
using vrfm::ParsedFileSelectionRule;

class SelectionRulesTest : public ::testing::Test {
protected:
    SelectionRulesTest() : data(tree.path("data")) {
        FileTreeBuilder builder(tree.root());
        builder.file("data/a.txt", "a");
        builder.folder("data/sub");
    }

    static FileSelectionRule rule(const std::string& text) {
        FileSelectionRule rule(nullptr);
        rule.setRule(text);
        return rule;
    }

    // Must stay declared before data, whose initializer asks the tree for a path.
    TemporaryTree tree;
    const std::string data;
};

TEST_F(SelectionRulesTest, PathMatchingFollowsTheRuleKind) {
    struct Case {
        std::string rule, path;
        bool matches;
    };
    const std::string root = tree.root();
    // The "dataX" rows share their leading characters with the rule, so a bare prefix comparison
    // would wrongly accept them; the match has to end at a '/' boundary.
    const std::vector<Case> cases = {
        // a folder rule, with and without its trailing '/'
        {data + "/", data, true},     {data, data, true},
        {data + "/", data + "/", true}, {data, data + "/x", true},
        {data + "/", data + "/x/y", true}, {data, root + "/dataX", false},
        {data + "//", root + "/dataX/y", false},
        // exact and case-sensitive: a missing folder rule does not take in another case
        {root + "/Data", data + "/x", false},
        // an existing file rule takes in the file and its folder only
        {data + "/a.txt", data + "/a.txt", true}, {data + "/a.txt", data, true},
        {data + "/a.txt", data + "/", true}, {data + "/a.txt", data + "/b.txt", false},
        {data + "/a.txt", data + "/sub/a.txt", false},
        // '\' is a character of a name
        {data + "\\", data + "/x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rule(c.rule).matches(c.path), c.matches) << c.rule << " on " << c.path;

    const FileSelectionRule file = rule(data + "/a.txt");
    EXPECT_EQ(file.folder(), data + "/");
    EXPECT_EQ(file.fileName(), "a.txt");
    // Surplus slashes collapse: path() carries none, folder() exactly one, and the empty file name
    // marks the rule as a folder rule.
    const FileSelectionRule folder = rule(data + "//");
    EXPECT_EQ(folder.path(), data);
    EXPECT_EQ(folder.folder(), data + "/");
    EXPECT_EQ(folder.fileName(), "");
}

TEST_F(SelectionRulesTest, MissingFolderRuleTakesInWhatAppearsBelowItInBothForms) {
    TraceCapture trace;
    const std::string later = tree.path("later");
    // Both forms are built while the path is still absent; creating it earlier would test the
    // existing-folder case and leave the two trace messages unwritten.
    const FileSelectionRule missing = rule(later);
    data::FileSelectionRule row;
    row.rule = later + "/";
    row.isExclude = true;
    const ParsedFileSelectionRule parsed(row);
    EXPECT_TRUE(trace.contains("FileSelectionRule::setRule2: No such file or directory: " + later));
    EXPECT_TRUE(trace.contains("ParsedFileSelectionRule: No such file or directory: " + later + "/"));

    // Only later/x is created. later/y/z never exists, yet it must match, so the rule covers names
    // below it whether or not they are on disk.
    FileTreeBuilder(tree.root()).file("later/x", "x");
    for (const std::string& path : {later, later + "/x", later + "/y/z"}) {
        EXPECT_TRUE(missing.matches(path)) << path;
        EXPECT_TRUE(parsed.matches(path)) << path;
    }
    // The parsed form is a folder rule of its own path, not a rule over every path.
    for (const std::string& path : {data, data + "/a.txt", tree.path("laterX")}) {
        EXPECT_FALSE(missing.matches(path)) << path;
        EXPECT_FALSE(parsed.matches(path)) << path;
    }
    // The flag is carried along with the row and does not invert matches(): the paths under the
    // folder matched above although this is an exclude rule.
    EXPECT_TRUE(parsed.row().isExclude);
}

TEST_F(SelectionRulesTest, VariablesInRuleTextsAreExpandedFromTheEnvironment) {
    ::setenv("ZARV_TEST_DATA", data.c_str(), 1);
    ::unsetenv("ZARV_TEST_UNSET");

    const FileSelectionRule folder = rule("%ZARV_TEST_DATA%/sub/");
    EXPECT_EQ(folder.path(), data + "/sub");
    EXPECT_TRUE(folder.matches(data + "/sub/new.txt"));

    // A file rule is split from the expanded path, so its folder is taken in.
    const FileSelectionRule file = rule("%ZARV_TEST_DATA%/a.txt");
    EXPECT_EQ(file.folder(), data + "/");
    EXPECT_EQ(file.fileName(), "a.txt");
    EXPECT_TRUE(file.matches(data + "/a.txt"));
    EXPECT_TRUE(file.matches(data));
    EXPECT_FALSE(file.matches(data + "/b.txt"));

    // An unset variable stays as written, percent signs included, rather than becoming an empty
    // text that would turn the rule into "/x".
    EXPECT_EQ(vrfm::expandEnvironmentVariables("%ZARV_TEST_UNSET%/x"), "%ZARV_TEST_UNSET%/x");
    // A '%' that opens no known variable is kept, and its partner can still open the next one: "
    // of " is no variable, so the second '%' starts ZARV_TEST_DATA.
    EXPECT_EQ(vrfm::expandEnvironmentVariables("50% of %ZARV_TEST_DATA%"), "50% of " + data);
    EXPECT_EQ(vrfm::expandEnvironmentVariables("%%ZARV_TEST_DATA%"), "%" + data);
    ::unsetenv("ZARV_TEST_DATA");
}

TEST(FileTypeRulesTest, PlansWantFilesByTypeInBothModes) {
    data::BackupPlan catalogPlan;
    struct Case {
        bool excludeMode;
        std::vector<std::string> ruleExtensions; // one rule each
        std::vector<std::string> wanted, unwanted;
    };
    // An empty rule list selects every name in either mode. Only the last extension counts,
    // without regard to case, so "x.tmp.bak" escapes the "tmp" exclusion. In "jpg;;jpeg" the gap
    // between the semicolons is an empty extension of its own, which is why "b" is wanted.
    const std::vector<Case> cases = {
        {false, {"doc", "txt"}, {"a.DOC", "b.txt"}, {"c.pdf", "README"}},
        {false, {}, {"a.DOC", "b.txt", "c.pdf", "README"}, {}},
        {true, {"tmp"}, {"x", "x.tmp.bak"}, {"x.tmp", "y.TMP"}},
        {true, {}, {"x.tmp", "x"}, {}},
        // a type whose row cannot be read has one empty extension: names without one
        {false, {""}, {"README", "name."}, {"a.txt"}},
        {false, {"jpg;;jpeg"}, {"a.jpeg", "a.jpg", "b"}, {"a.png"}},
    };
    for (const Case& c : cases) {
        catalogPlan.fileTypeExcludeMode = c.excludeMode;
        // A fresh plan for each case keeps the rules of one case out of the next; the mode is set
        // on the row before the plan is built from it.
        vrfm::BackupPlan plan(catalogPlan);
        for (const std::string& extensions : c.ruleExtensions)
            plan.fileTypeRules().addRule(extensions, 1, &plan);
        for (const std::string& name : c.wanted)
            EXPECT_TRUE(plan.isFileTypeSelected(name)) << name << " exclude mode " << c.excludeMode;
        for (const std::string& name : c.unwanted)
            EXPECT_FALSE(plan.isFileTypeSelected(name)) << name << " exclude mode " << c.excludeMode;
    }
    EXPECT_EQ(vrfm::extensionOf("archive.tar.gz"), "gz");
    EXPECT_EQ(vrfm::extensionOf(".profile"), "profile");
    EXPECT_EQ(vrfm::extensionOf("README"), "");
}

TEST_F(SelectionRulesTest, LoadBuildsEachPlanFromItsOwnRows) {
    PlanCatalog catalog;
    catalog.addRule(data + "/");
    catalog.addRule(data + "/sub", true);
    const int documents = catalog.addTypeRule("doc");
    {
        // The rule row is stored directly with a type id far from the one just added, so that
        // loading meets a type it cannot read.
        Poco::Data::Session s = catalog.session();
        data::FileTypeSelectionRule unreadable;
        unreadable.backupPlanGUID = catalog.planGUID;
        unreadable.fileTypeID = documents + 1000;
        ASSERT_TRUE(data::FileTypeSelectionRuleStore(&s).saveFileTypeSelectionRule(unreadable));
    }
    catalog.setFileTypeExcludeMode(false);
    const std::string other = catalog.addPlan("other plan");

    vrfm::BackupPlanList plans;
    plans.load(catalog.identity);
    // Stops the test here on a wrong count, since front() and back() below need both plans.
    ASSERT_EQ(plans.plans().size(), 2u);
    const auto& plan = *plans.plans().front();
    EXPECT_EQ(plan.backupPlanGUID(), catalog.planGUID);
    EXPECT_EQ(plans.plans().back()->backupPlanGUID(), other);
    EXPECT_TRUE(plans.plans().back()->includeRules().empty());
    EXPECT_FALSE(plans.plans().back()->selects(data + "/a.txt")) << "a plan without include rules selects nothing";

    EXPECT_TRUE(plan.selects(data + "/a.txt"));
    // The exclude rule wins over the include rule above it, for the folder itself as well as for
    // what lies below.
    EXPECT_FALSE(plan.selects(data + "/sub"));
    EXPECT_FALSE(plan.selects(data + "/sub/x"));
    EXPECT_FALSE(plan.isFileTypeSelected("report.pdf"));
    EXPECT_TRUE(plan.isFileTypeSelected("report.DOC"));
    EXPECT_TRUE(plan.isFileTypeSelected("README")) << "the unreadable type's rule";
    // getPaths() appends, so the entry already present survives; the excluded folder is not
    // listed, and the include path comes back without its trailing '/'.
    std::vector<std::string> paths{"first"};
    plan.includeRules().getPaths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"first", data}));
}

} // namespace
} // namespace zarv::test
