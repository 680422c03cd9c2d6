// Folders made while the agent's catalog takes no writes (a full disk) are
// not forgotten: a flat one and one nested three deep made while the agent
// runs, and one made while it is stopped, are stored by the first job after
// the space comes back; a job started meanwhile waits for them. The disk is
// a byte budget for the catalogs' writes.

#include "BackedUpTree.h"
#include "FullDataFolder.h"

#include "filemonitor/RunFlag.h"

#include <chrono>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

class FullDiskFolders : public BackedUpTreeTest {
protected:
    static void SetUpTestSuite() { setUpTree({{"d", 4, 5}}); }

    // That many files below the tree's data folder, in `folder`.
    static std::vector<std::string> makeFolder(const std::string& folder, int count) {
        std::vector<std::string> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(setting->tree.file("data/" + folder + "/f" + std::to_string(i), "made while full\n"));
            setTime(made.back(), kCreatedAt + 7);
        }
        return made;
    }

    // Whether the monitor met the full disk (since that many notes).
    bool metTheFullDisk(std::size_t notesBefore) {
        return waitUntil([&] { return trace.count(kNoted) > notesBefore; }, 60s);
    }

    static constexpr const char* kNoted = "the folder is reconciled again once the catalog takes writes: ";
};

TEST_F(FullDiskFolders, FoldersMadeWhileFullAreStoredByTheFirstJobAfterTheSpaceComesBack) {
    const int before = versions();
    BudgetedDataFolder disk;
    disk.leave(0);
    makeFolder("n1", 300);
    ASSERT_TRUE(metTheFullDisk(0));
    makeFolder("n2/x/y", 100);
    std::this_thread::sleep_for(500ms); // its changes meet the full disk too

    // Stopped and started again while full: a folder made meanwhile, and
    // the start-up scan cannot record it.
    setting->monitor->uninitialize();
    makeFolder("n3/p/q", 50);
    setting->monitor->initialize(*CatalogTestProcess::application);
    ASSERT_TRUE(waitUntil([&] { return trace.contains("commit of a scan batch failed, the walk stops"); }, 60s));

    // A job started while full waits for them; the space comes back during its wait.
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lastJobStatus(), backup::kJobQueued);
    disk.free();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(lastJobStatus(), backup::kJobCompleted);
    EXPECT_EQ(before + 450, versions());
    EXPECT_EQ(0u, trace.countStartingWith("backup job of plan ")) << "no wait reached its limit";
    expectRestoredAsOnDisk();
}

} // namespace
} // namespace zarv::test
