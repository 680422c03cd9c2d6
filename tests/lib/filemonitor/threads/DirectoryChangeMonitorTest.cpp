#include "../FileMonitorTestSupport.h"
#include "TraceCapture.h"
#include "WaitUntil.h"
#include "filemonitor/MonitorContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

// Records the folders dispatched; can hold the monitor thread in its first call.
class RecordingListener : public vrfm::DirectoryChangeListener {
public:
    void onPathChanged(const std::string& folder) override {
        std::unique_lock<std::mutex> lock(mutex_);
        folders_.push_back(folder);
        changed_.notify_all();
    }

    // Waits until the folder was dispatched (at most 10 s).
    bool waitFor(const std::string& folder) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
        });
    }

    std::vector<std::string> folders() {
        std::lock_guard<std::mutex> lock(mutex_);
        return folders_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> folders_;
};

class DirectoryChangeMonitorTest : public ::testing::Test {
protected:
    DirectoryChangeMonitorTest() : files(tree.root()), watched(tree.path("w")) {
        files.file("w/a.txt", "a");
        files.file("w/b.txt", "b");
        files.folder("w/sub");
    }

    ~DirectoryChangeMonitorTest() override { stopLoop(); }

    void startLoop() {
        vrfm::setFileMonitorRunning(true);
        loop = std::thread([this] { context.watchLoop(); });
    }

    void stopLoop() {
        vrfm::setFileMonitorRunning(false);
        if (loop.joinable())
            loop.join();
        context.stopWatching();
    }

    vrfm::DirectoryChangeMonitor& monitor() { return *context.data()->monitor; }

    TemporaryTree tree;
    FileTreeBuilder files;
    const std::string watched;
    RecordingListener listener;
    vrfm::MonitorContext context;
    std::thread loop;
};

TEST_F(DirectoryChangeMonitorTest, ChangesDispatchTheFolderToLookAt) {
    context.startWatching(&listener, {tree.path("missing"), watched});
    startLoop();

    files.file("w/sub/new.txt", "n");
    EXPECT_TRUE(listener.waitFor(watched + "/sub"));
    std::ofstream(watched + "/a.txt", std::ios::app) << "more";
    EXPECT_TRUE(listener.waitFor(watched));
    listener.clear();
    ::chmod((watched + "/sub").c_str(), 0700);
    EXPECT_TRUE(listener.waitFor(watched + "/sub"));
    listener.clear();
    std::filesystem::remove(watched + "/a.txt");
    EXPECT_TRUE(listener.waitFor(watched));
    listener.clear();
    // An editor's save: a new file renamed over the old one.
    std::filesystem::rename(watched + "/b.txt", watched + "/c.txt");
    EXPECT_TRUE(listener.waitFor(watched));

    // A folder made after the start is watched, also one made inside it at once.
    std::filesystem::create_directories(watched + "/later/inner");
    EXPECT_TRUE(listener.waitFor(watched));
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 4; })) << "w, sub, later, inner";
    files.file("w/later/inner/x.txt", "x");
    EXPECT_TRUE(listener.waitFor(watched + "/later/inner"));

    // Watches follow a renamed folder.
    std::filesystem::rename(watched + "/later", watched + "/moved");
    EXPECT_TRUE(listener.waitFor(watched));
    files.file("w/moved/inner/y.txt", "y");
    EXPECT_TRUE(listener.waitFor(watched + "/moved/inner"));

    // Deleting a watched subtree leaves the watch of the rest working.
    std::filesystem::remove_all(watched + "/moved");
    listener.clear();
    files.file("w/sub/after.txt", "x");
    EXPECT_TRUE(listener.waitFor(watched + "/sub"));
}

// A tree of many folders is walked by several threads: every folder is
// watched all the same, the deepest and the last ones too.
TEST_F(DirectoryChangeMonitorTest, EveryFolderOfALargeTreeIsWatched) {
    for (int top = 0; top < 20; ++top)
        for (int below = 0; below < 15; ++below)
            files.folder("w/t" + std::to_string(top) + "/b" + std::to_string(below) + "/deep");
    context.startWatching(&listener, {watched});
    startLoop();
    const std::size_t folders = 1 + 1 + 20 * (1 + 15 * 2); // w, sub, each t, b and deep
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == folders; })) << monitor().watchCount();
    EXPECT_TRUE(monitor().unwatchedFolders().empty());

    for (const std::string folder : {"w/t0/b0/deep", "w/t19/b14/deep", "w/t7", "w/sub"}) {
        files.file(folder + "/new.txt", "n");
        EXPECT_TRUE(listener.waitFor(tree.path(folder))) << folder;
    }
}

TEST_F(DirectoryChangeMonitorTest, ARuleFolderRemovedOrMissingIsWatchedOnceItIsMade) {
    const std::string deep = tree.path("p/q/r");
    context.startWatching(&listener, {watched, deep});
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 2; })) << "w and sub";

    std::filesystem::remove_all(watched);
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 0; }));
    std::filesystem::create_directories(watched);
    EXPECT_TRUE(listener.waitFor(watched)) << "its tree is reconciled";
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 1; }));
    listener.clear();
    files.file("w/new.txt", "n");
    EXPECT_TRUE(listener.waitFor(watched));

    // Moved away: what happens at its new place is not reported under its path.
    std::filesystem::rename(watched, tree.path("w-old"));
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 0; }));
    files.file("w-old/late.txt", "l");
    files.folder("w");
    EXPECT_TRUE(listener.waitFor(watched));
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 1; }));

    // Missing several steps down: each step is waited for.
    files.folder("p");
    files.folder("p/q");
    files.file("p/q/r/inner/x.txt", "x");
    EXPECT_TRUE(listener.waitFor(deep));
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 3; })) << "w, r and inner";
    files.file("p/q/r/inner/y.txt", "y");
    EXPECT_TRUE(listener.waitFor(deep + "/inner"));
}

TEST_F(DirectoryChangeMonitorTest, AFileRuleSeesEverySaveByRename) {
    context.startWatching(&listener, {watched + "/a.txt"});
    startLoop();
    for (int save = 0; save < 2; ++save) {
        files.file("w/.a.txt.tmp", "saved " + std::to_string(save));
        std::filesystem::rename(watched + "/.a.txt.tmp", watched + "/a.txt");
        EXPECT_TRUE(listener.waitFor(watched)) << "save " << save;
        listener.clear();
    }
    EXPECT_EQ(monitor().watchCount(), 0u) << "its folder is watched for its name only";
    files.file("w/b.txt", "other");
    std::ofstream(watched + "/a.txt", std::ios::app) << "more";
    EXPECT_TRUE(listener.waitFor(watched));
    for (const auto& folder : listener.folders())
        EXPECT_EQ(folder, watched);
}

TEST_F(DirectoryChangeMonitorTest, AFolderMovedOutLosesItsWatches) {
    files.folder("w/sub/inner");
    files.folder("outside");
    context.startWatching(&listener, {watched});
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 3; }));

    std::filesystem::rename(watched + "/sub", tree.path("outside/sub"));
    files.link("w/sub", tree.path("outside/sub"));
    EXPECT_TRUE(listener.waitFor(watched));
    ASSERT_TRUE(waitUntil([&] { return monitor().watchCount() == 1; }));
    listener.clear();
    files.file("outside/sub/x.txt", "x");
    files.file("outside/sub/inner/y.txt", "y");
    files.file("w/marker.txt", "m"); // reported after anything above would have been
    EXPECT_TRUE(listener.waitFor(watched));
    for (const auto& folder : listener.folders())
        EXPECT_EQ(folder, watched);
}

TEST_F(DirectoryChangeMonitorTest, ChangesInOneFolderWaitOnceAndOverflowAsksForARescan) {
    TraceCapture trace;
    context.startWatching(&listener, {watched});
    {
        std::ofstream file(watched + "/a.txt");
        for (int i = 0; i < 1000; ++i)
            file << "line " << i << std::endl;
    }
    for (int i = 0; i < 300; ++i)
        files.file("w/f" + std::to_string(i), "");
    ::chmod((watched + "/sub").c_str(), 0700);
    files.file("w/sub/zz-marker", "m");
    // Every change made so far is queued on return, whatever the watch thread has read.
    monitor().handleQueuedEvents();
    std::vector<std::string> queued;
    vrfm::DirectoryChange change;
    while (monitor().queue().pop(change))
        queued.push_back(change.folderToLookAt());
    EXPECT_EQ(queued, (std::vector<std::string>{watched, watched + "/sub"}))
        << "the writes, the new files and the folder's own change: one wait each";

    // Beyond the capacity in as many folders: nothing more is queued.
    monitor().terminate(); // nothing is pushed by the watch any more
    for (std::size_t i = 0; i <= vrfm::MonitorContext::kQueueCapacity; ++i)
        monitor().pushChange(1, watched + "/d" + std::to_string(i) + "/new");
    EXPECT_TRUE(monitor().queue().overflow());
    EXPECT_EQ(monitor().queue().size(), vrfm::MonitorContext::kQueueCapacity);
    startLoop();
    loop.join();
    EXPECT_TRUE(context.rescanRequested());
    EXPECT_EQ(trace.count("ReadDirectoryChangesW queue overflowed. todo: signal full scan required"), 1u);
    EXPECT_EQ(monitor().queue().size(), 0u);
    EXPECT_TRUE(listener.folders().empty());
}

TEST_F(DirectoryChangeMonitorTest, StoppingWakesAnIdleWaitAtOnce) {
    context.startWatching(&listener, {watched});
    startLoop();
    std::this_thread::sleep_for(50ms); // let the loop reach its wait
    const auto start = std::chrono::steady_clock::now();
    vrfm::setFileMonitorRunning(false);
    loop.join();
    context.stopWatching();
    // The idle wait lasts a check period of ten minutes: ending within seconds
    // is ending at once, on a loaded machine too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(context.directories().empty());
}

} // namespace
} // namespace zarv::test
