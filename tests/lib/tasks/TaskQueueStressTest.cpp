/*
 * Floods one queue with 10,000 short tasks from eight threads and checks that each ends as
 * finished after at least one run. The tasks mix eleven types, so some may be asked to suspend in
 * favour of others and run again. The test therefore waits for each task, then for an empty queue,
 * and stops the queue before it reads the counters.
 */
#include "TaskTestSupport.h"

#include <latch>

namespace zarv::test {
namespace {

// A short job that, like the version-policy family, returns early when asked
// to suspend.
class ShortTask : public Task {
public:
    ShortTask(const std::string& name, TaskType type) : Task(name, type) { applySchedulingPolicy(); }

    void execute() override {
        // Counted on entry, so a run cut short by a suspend request counts too and the later rerun
        // makes it two.
        executions.fetch_add(1);
        for (int step = 0; step < 20; ++step) {
            // The state is read once per step, so both comparisons judge the same value even if
            // another thread changes it in between.
            const TaskState s = state();
            if (s == Cancelling || s == Suspending)
                return;
        }
    }

    std::atomic<int> executions{0};
};

const std::vector<Task::TaskType> kTypes = {
    Task::VersionPolicy,  Task::VersionPolicySingleFile, Task::Replication,    Task::BackupJob,
    Task::StorageNodeAlert, Task::FileVersionCopyCount,  Task::DataCollection, Task::DatabaseBackup,
    Task::RecoveryJob,    Task::StorageDestination,      Task::DeletedNodeDetection,
};

TEST(TaskQueueStress, TenThousandShortTasksFromEightThreadsAllFinish) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 1250;
    TaskQueue queue;

    // All tasks are built before the threads start, so the producers spend their time only on
    // queueing.
    std::vector<std::vector<boost::shared_ptr<ShortTask>>> batches(kProducers);
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i)
            batches[p].push_back(boost::make_shared<ShortTask>(
                "task-" + std::to_string(p) + "-" + std::to_string(i), kTypes[(p * 7 + i) % kTypes.size()]));

    // Holds each producer until all eight have arrived, so that they hit the queue together.
    std::latch go(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            go.arrive_and_wait();
            for (const auto& task : batches[p])
                queue.queue(task);
        });
    }
    for (std::thread& producer : producers)
        producer.join();

    for (const auto& batch : batches)
        for (const auto& task : batch)
            ASSERT_TRUE(task->waitForDone(60000)) << task->name() << " " << task->stateName();

    // A preempted task is queued again after its first run: wait until the
    // queue has nothing left, then stop it so every worker has left.
    TaskQueue::TaskList queued, running;
    TaskQueue::DeferredTaskList deferred;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
        // A suspended task may sit in any of the three lists, so all must be empty in the same
        // snapshot.
        queue.snapshot(queued, running, deferred);
        if (queued.empty() && running.empty() && deferred.empty())
            break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(queued.empty() && running.empty() && deferred.empty());
    queue.stop();

    // The number of reruns depends on timing, so it is recorded with the result and not checked.
    int reruns = 0;
    for (const auto& batch : batches) {
        for (const auto& task : batch) {
            EXPECT_EQ(task->state(), Task::Finished) << task->name();
            EXPECT_GE(task->executions.load(), 1) << task->name();
            reruns += task->executions.load() - 1;
        }
    }
    RecordProperty("reruns", reruns);
}

} // namespace
} // namespace zarv::test
