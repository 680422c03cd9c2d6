/*
 * Puts maintenance tasks into a real TaskQueue and checks, from trace lines and task states, that
 * one kind suspends or holds back another and that tasks of two users in one pool do not conflict.
 * The order of events is forced rather than timed: a test catches a task in mid-pass, through a
 * PauseGate or a database signal, queues the second task and then lets the first go on. The last
 * test uses neither queue nor fixture; it registers the scheduler templates and compares them, in
 * order, with a table.
 */
#include "MaintenanceTaskFixture.h"
#include "WaitUntil.h"

#include "tasks/DeletedNodeDetectionTask.h"
#include "tasks/FileVersionCopyCountMaintenanceTask.h"
#include "tasks/MaintenanceStartup.h"
#include "tasks/ReplicateMaintenanceTask.h"
#include "tasks/StorageDestinationMaintenanceTask.h"
#include "tasks/StorageNodeAlertTask.h"
#include "tasks/TaskQueue.h"
#include "tasks/TaskSchedulerQueue.h"
#include "tasks/VersionPolicyMaintenanceTask.h"
#include "utils/NotificationCenter.h"

#include <chrono>
#include <condition_variable>
#include <future>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
using namespace backup::tasks;

// Bounds the waits in the gate and on the promise, so an event that never comes ends as a failed
// assertion instead of a hang.
constexpr auto kStuck = 20s;

// Holds the maintenance passes at their first pause until released.
class PauseGate {
public:
    PauseGate() {
        MaintenancePauses pauses;
        pauses.afterCopyCountFile = 0;
        pauses.afterFilePage = 0;
        // The first pause reached sets held_ and blocks the task's thread here; wait_for gives up
        // the mutex meanwhile, so waitUntilHeld() and open() can take it. held_ is never reset, so
        // later pauses return at once. After kStuck the task goes on even if nobody opened the
        // gate.
        pauses.onPause = [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (held_)
                return;
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, kStuck, [this] { return open_; });
        };
        setMaintenancePauses(pauses);
    }
    // A failed ASSERT leaves the test early; opening here frees the held task before the fixture's
    // destructor stops the queue.
    ~PauseGate() { open(); }

    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStuck, [this] { return held_; });
    }
    // open_ stays set, so a gate opened before the first pause lets that pause through without
    // blocking.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and only go from false to true.
    bool held_ = false;
    bool open_ = false;
};

class MaintenanceQueueRules : public MaintenanceTaskFixture {
protected:
    // Stops the queue while the base fixture, with the catalog and trace, still exists.
    ~MaintenanceQueueRules() override { queue.stop(); }

    TaskQueue queue;
};

TEST_F(MaintenanceQueueRules, ReplicationSuspendsAWholePoolPruningThatRunsAgainAfterIt) {
    const std::string plan = catalog->addPlan("keep one", 2, "1");
    std::vector<data::FileInfo> files;
    for (int n = 0; n < 3; ++n)
        files.push_back(addFile(plan, 3));
    {
        Poco::Data::Session s = session();
        // Clears a mark that filling the catalog may have left, so that the pruning's first
        // deletion is what raises databaseDirty. The block ends the session before any task is
        // queued.
        ASSERT_TRUE(data::KeyValueStore(&s).deleteValue("IsDirty"));
    }
    auto pruning = VersionPolicyMaintenanceTaskCreator("VersionPolicyMaintenance").createTask(identity);
    // The first deletion marks the catalog dirty: pruning is under way.
    std::promise<void> pruningRuns;
    std::atomic<bool> first{true};
    auto connection = getBackupNotificationCenter()->databaseDirty.connect([&](const VRIdentifier&) {
        // Only the first signal counts: a second set_value() on the same promise would throw.
        if (!first.exchange(false))
            return;
        pruningRuns.set_value();
        // Keeps the pruning inside its own signal until it has been asked to suspend; otherwise it
        // could delete everything and end before replication is queued.
        waitUntil([&] { return pruning->state() == Task::Suspending; });
    });
    queue.queue(pruning);
    ASSERT_EQ(std::future_status::ready, pruningRuns.get_future().wait_for(kStuck));
    auto replication = ReplicateMaintenanceTaskCreator("ReplicateMaintenance").createTask(identity);
    queue.queue(replication);
    ASSERT_TRUE(replication->waitForDone(20000));
    // One of the two lines comes from the suspended pass, the other from the rerun.
    ASSERT_TRUE(waitUntil([&] { return trace.count("End of Version Pruning...") == 2; }));
    // The slot refers to locals of this test, while the queue lives on in the fixture.
    connection.disconnect();

    // Ten characters are enough to tell the two lines apart and cut off whatever follows the
    // replication prefix: "End of Version Pruning..." becomes "End of Ver".
    std::vector<std::string> order;
    for (const std::string& line : trace.lines())
        if (line == "End of Version Pruning..." || line.rfind(">>> Replicate Maintenance task running", 0) == 0)
            order.push_back(line.substr(0, 10));
    EXPECT_EQ((std::vector<std::string>{"End of Ver", ">>> Replic", "End of Ver"}), order);
    EXPECT_EQ("true", keyValue("ReplicationFixed"));
    // Of versions 1, 2 and 3 just the newest is left, so the suspended pruning did complete its
    // work in the second run.
    for (const data::FileInfo& file : files)
        EXPECT_EQ((std::vector<int>{3}), catalog->versionNumbers(file));
}

TEST_F(MaintenanceQueueRules, ACopyCountTaskWaitsWhileReplicationRuns) {
    addFile(addPlan("plan"));
    PauseGate gate;
    auto replication = ReplicateMaintenanceTaskCreator("ReplicateMaintenance").createTask(identity);
    queue.queue(replication);
    ASSERT_TRUE(gate.waitUntilHeld());
    auto copyCount =
        FileVersionCopyCountMaintenanceTaskCreator("FileVersionCopyCountMaintenance").createTask(identity);
    queue.queue(copyCount);
    TaskQueue::TaskList queued, running;
    TaskQueue::DeferredTaskList deferred;
    // The deferral may show up only some time after queue() returns, hence the polling. Clearing
    // the lists first keeps one poll's entries out of the next.
    ASSERT_TRUE(waitUntil([&] {
        queued.clear();
        running.clear();
        deferred.clear();
        queue.snapshot(queued, running, deferred);
        return deferred.size() == 1;
    }));
    EXPECT_EQ(copyCount, deferred.front()->task);
    EXPECT_EQ(Task::Idle, copyCount->state());

    gate.open();
    ASSERT_TRUE(copyCount->waitForDone(20000));
    // Needs no wait of its own: the copy count could start only once replication had ended.
    EXPECT_EQ(Task::Finished, replication->state());
    EXPECT_TRUE(trace.hasLine("End of File Version Copy Count update..."));
}

TEST_F(MaintenanceQueueRules, TwoUsersOfOnePoolGetATaskOfEachKind) {
    IdentityCatalog other(identity.vaultringID, newUserID());
    // The order matters below, where creators[0] is taken as the replication creator.
    std::vector<boost::shared_ptr<TaskSchedulerBackupTaskCreator>> creators{
        boost::make_shared<ReplicateMaintenanceTaskCreator>("ReplicateMaintenance"),
        boost::make_shared<FileVersionCopyCountMaintenanceTaskCreator>("FileVersionCopyCountMaintenance"),
        boost::make_shared<StorageNodeAlertTaskCreator>("StorageNodeAlert"),
        boost::make_shared<StorageDestinationMaintenanceTaskCreator>("StorageDestinationMaintenance"),
        boost::make_shared<DeletedNodeDetectionTaskCreator>("StorageNodeDetection"),
    };
    for (const auto& creator : creators) {
        SCOPED_TRACE(creator->getName());
        auto mine = creator->createTask(identity);
        // Two separate task objects of one kind conflict for the same identity, but not when only
        // the user differs.
        EXPECT_TRUE(mine->conflictsWith(creator->createTask(identity)));
        EXPECT_FALSE(mine->conflictsWith(creator->createTask(other.identity)));
    }
    // Held in its first pause, one user's replication is running; the other's is still queued.
    addFile(addPlan("plan"));
    PauseGate gate;
    auto mine = creators[0]->createTask(identity);
    queue.queue(mine);
    ASSERT_TRUE(gate.waitUntilHeld());
    // Asks with a newly made task, so the match goes by kind and identity, not by object.
    EXPECT_TRUE(queue.isQueuedOrRunning(creators[0]->createTask(identity)));
    auto theirs = creators[0]->createTask(other.identity);
    EXPECT_FALSE(queue.isQueuedOrRunning(theirs));
    queue.queue(theirs);
    gate.open();
    ASSERT_TRUE(theirs->waitForDone(20000));
    // Two start lines show that the second user's task ran itself and was not dropped as a
    // duplicate of the first.
    EXPECT_EQ(2u, trace.countStartingWith(">>> Replicate Maintenance task running"));
}

TEST(MaintenanceWiring, TheTemplatesAreRegisteredInOrderWithTheirValues) {
    registerDataCollectionMaintenanceTask();
    registerVersionPolicyMaintenanceTask();
    registerReplicateMaintenanceTask();
    registerFileVersionCopyCountMaintenanceTask();
    registerStorageNodeAlertTask();
    registerStorageDestinationMaintenanceTask();
    registerDeletedNodeDetectionTask();
    TaskSchedulerQueue::TemplateList templates;
    // The instance is shared by the whole process, so templates registered elsewhere in it would
    // be counted here too.
    TaskSchedulerQueue::instance().copyTemplateList(templates);
    struct Expected {
        const char* configName;
        const char* taskName;
        int frequency, firstrundelay, starttod;
        bool runnow;
    };
    const Expected expected[] = {
        {"usagemainttask", "DataCollectionMaintenance", 1440, 1, 200, false},
        {"vpmainttask", "VersionPolicyMaintenance", 0, 3, 0, false},
        {"replicatemainttask", "ReplicateMaintenance", 60, 2, 0, false},
        {"fvccmainttask", "FileVersionCopyCountMaintenance", 30, 4, 0, false},
        {"storagenodealerttask", "StorageNodeAlert", 0, 2, 0, true},
        {"storagedestmainttask", "StorageDestinationMaintenance", 60, 2, 0, false},
        {"storagenodedetectiontask", "StorageNodeDetection", 5, 2, 0, false},
    };
    // Must stop the test on a mismatch, because the loop below advances the iterator once per
    // expected row without checking for the end.
    ASSERT_EQ(std::size(expected), templates.size());
    auto item = templates.begin();
    const VRIdentifier someone(newVaultRingID(), newUserID(), getMachineID());
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.configName);
        const TaskSchedulerTemplateQueueItem& t = *(*item)->item;
        EXPECT_EQ(e.configName, t.configName);
        EXPECT_EQ(e.taskName, t.taskName);
        EXPECT_EQ(e.frequency, t.frequency);
        EXPECT_EQ(e.firstrundelay, t.firstrundelay);
        EXPECT_EQ(e.starttod, t.starttod);
        // The fields compared with a literal 0 are the same for all the templates and so have no
        // column in the table.
        EXPECT_EQ(0, t.runwindow);
        EXPECT_EQ(e.runnow, t.runnow);
        EXPECT_EQ(0, t.maxitemsperrun);
        EXPECT_EQ(0, t.loopIterationDelay);
        EXPECT_EQ(e.taskName, (*item)->creator->getName());
        // rfind() with position 0 matches only at the start, so this is a prefix test: the name
        // has to begin with, for example, "StorageNodeAlert-".
        EXPECT_EQ(0u, (*item)->creator->createTask(someone)->name().rfind(std::string(e.taskName) + "-", 0));
        ++item;
    }
}

} // namespace
} // namespace zarv::test
