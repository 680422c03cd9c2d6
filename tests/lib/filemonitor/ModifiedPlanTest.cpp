#include "FileMonitorTestSupport.h"
#include "filemonitor/ProcessMonitorRunnable.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <set>
#include <string>

namespace zarv::test {
namespace {

// The rows of a plan whose rules changed are looked at again: those the new
// rules leave out are deleted, or only unmonitored while they have versions.
class ModifiedPlanTest : public ::testing::Test {
protected:
    ModifiedPlanTest() : files(tree.root()), data(tree.path("data")) { catalog.addRule(data); }

    void reconcile() {
        vrfm::ProcessMonitorRunnable runnable;
        runnable.setModifiedBackupPlan(boost::make_shared<VRIdentifier>(catalog.identity), catalog.planGUID);
        runnable.reconcileModifiedPlan();
    }

    RunningMonitor running;
    TemporaryTree tree;
    FileTreeBuilder files;
    const std::string data;
    PlanCatalog catalog;
};

// More rows than a page of the walk, those leaving spread over every page
// and most of them deleted while the walk goes on.
TEST_F(ModifiedPlanTest, EveryRowOfTheChangedPlanIsLookedAtAgain) {
    const int perFolder = vrfm::ProcessMonitorRunnable::kPlanRowsPerPage;
    for (int i = 0; i < perFolder; ++i) {
        files.file("data/out/o" + std::to_string(i) + ".txt", "o");
        files.file("data/in/i" + std::to_string(i) + ".txt", "i");
        files.file("data/in/d" + std::to_string(i) + ".doc", "d");
    }
    files.link("data/out/link", "o0.txt");
    ASSERT_TRUE(catalog.monitorPlan()->processFolder(data, catalog.identity, true));
    ASSERT_GT(catalog.rows().size(), 3u * perFolder);
    const std::string versioned = data + "/out/o7.txt", versionedDocument = data + "/in/d3.doc";
    catalog.setRowColumn(versioned, "numVersions", 1);
    catalog.setRowColumn(versionedDocument, "numVersions", 1);

    catalog.addRule(data + "/out", true);
    catalog.setFileTypeExcludeMode(true);
    catalog.addTypeRule("doc");
    reconcile();

    std::set<std::string> monitored, unmonitored;
    for (const auto& row : catalog.rows())
        if (row.sourcePath.rfind(data + "/", 0) == 0)
            (row.isMonitored ? monitored : unmonitored).insert(row.sourcePath);
    // A folder's row counts a version from the start.
    EXPECT_EQ(unmonitored, (std::set<std::string>{versioned, versionedDocument, data + "/out/"}))
        << "rows with versions stay, unmonitored; the others that leave are gone";
    std::set<std::string> staying{data + "/", data + "/in/"};
    for (int i = 0; i < perFolder; ++i)
        staying.insert(data + "/in/i" + std::to_string(i) + ".txt");
    EXPECT_EQ(monitored, staying);
}

} // namespace
} // namespace zarv::test
