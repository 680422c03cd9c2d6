/*
 * Drives TaskQueue with jobs that block until the test opens their gate, so a test can hold the
 * queue in a known mix of running, queued and deferred tasks and compare it with expected lists.
 * The fixture owns the queue and remembers the tasks made through gate() or add(); its snapshot()
 * copies the queue's three lists into members that the assertions read. Because workers run on
 * their own threads, tests wait for a reported start or end before they take the next step or look
 * at the lists. At teardown the gates open before the queue is stopped, since stopping waits for
 * running jobs.
 */
#include "TaskTestSupport.h"

#include <boost/pointer_cast.hpp>

#include <future>

namespace zarv::test {
namespace {

using States = std::vector<Task::TaskState>;

// A maintenance-like task: equal names are duplicates only for the same user.
class UserTask : public GateTask {
public:
    UserTask(const std::string& name, TaskType type, std::list<int> waitFor, std::string user)
        : GateTask(name, type, waitFor), user_(std::move(user)) {}
    // Compares the user alone, so two tasks of one user conflict here whatever their names;
    // telling names apart is left to the caller. A plain GateTask or a null pointer fails the cast
    // and gives false.
    bool conflictsWith(Ptr other) override {
        auto same = boost::dynamic_pointer_cast<UserTask>(other);
        return same && same->user_ == user_;
    }

private:
    std::string user_;
};

boost::shared_ptr<UserTask> userTask(const std::string& name, Task::TaskType type, std::list<int> waitFor,
                                     const std::string& user) {
    return boost::make_shared<UserTask>(name, type, waitFor, user);
}

// Tells, from inside a state slot, whether another thread can take the queue's
// lock right now, i.e. whether the slot runs outside it.
class QueueLockProbe {
public:
    explicit QueueLockProbe(TaskQueue& queue) : queue_(queue) {}
    // Probes that timed out may still be using queue_, so they are waited for here. The queue must
    // outlive this object, and its lock must be free by then or the destructor blocks.
    ~QueueLockProbe() {
        for (auto& f : pending_)
            f.wait();
    }
    // Takes a snapshot on a second thread and gives it 10 s. If the slot's caller holds the lock,
    // the snapshot cannot finish before the slot returns, so the wait times out and the result is
    // false. The slot's own thread could not test a lock it may already hold.
    bool lockIsFree() {
        auto probe = std::async(std::launch::async, [this] {
            TaskQueue::TaskList queued, running;
            TaskQueue::DeferredTaskList deferred;
            queue_.snapshot(queued, running, deferred);
        });
        const bool free = probe.wait_for(10s) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mutex_);
        // The destructor of a future from std::async waits for its thread, so letting probe go out
        // of scope here would hang the slot while the lock is held. Keeping it moves that wait to
        // ~QueueLockProbe().
        pending_.push_back(std::move(probe));  // never block the slot on a held lock
        return free;
    }

private:
    TaskQueue& queue_;
    std::mutex mutex_;
    std::vector<std::future<void>> pending_;
};

class TaskQueueTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, when jobs may still be blocked. A stubborn job ignores
    // cancellation, so stop() would never return unless its gate were opened first.
    ~TaskQueueTest() override {
        for (const GateTaskPtr& task : tasks_)
            task->open();
        queue.stop();
    }

    // Registers a task so that teardown opens its gate. A UserTask passed in comes back as its
    // GateTask base, still with its own conflictsWith().
    GateTaskPtr add(GateTaskPtr task) {
        tasks_.push_back(task);
        return task;
    }
    // waitFor and preempt hold TaskType codes: in these tests 0 is VersionPolicy, 2 Replication, 4
    // StorageNodeAlert and 5 FileVersionCopyCount.
    GateTaskPtr gate(const std::string& name, Task::TaskType type, std::list<int> waitFor = {},
                     std::list<int> preempt = {}) {
        return add(GateTask::create(name, type, waitFor, preempt));
    }
    // Occupies workers with blocked jobs of a type nothing waits for.
    std::vector<GateTaskPtr> occupy(int count, Counter& started) {
        // Returns without waiting for the starts; callers wait on the counter before they rely on
        // the workers being taken.
        std::vector<GateTaskPtr> fillers;
        for (int i = 0; i < count; ++i) {
            fillers.push_back(gate("filler-" + std::to_string(i), Task::RecoveryJob));
            // Must come before queue(), or the job could start on a worker before it knows its
            // counter and the start would be missed.
            fillers.back()->countStartsIn(started);
            queue.queue(fillers.back());
        }
        return fillers;
    }
    // Every task queued before this call has been taken from the queue once it returns.
    void drainUpToHere() {
        // The marker's gate is open before it is queued, so it ends as soon as a worker takes it,
        // behind everything queued earlier. This needs a free worker: with four blocked jobs the
        // marker would stay queued and the wait would fail.
        auto marker = gate("marker", Task::RecoveryJob);
        marker->open();
        queue.queue(marker);
        ASSERT_TRUE(marker->waitForDone(20000));
    }
    // Starts the jobs, then lets a worker take the newcomer from the queue.
    void offerWhileRunning(const std::vector<GateTaskPtr>& jobs, const GateTaskPtr& newcomer) {
        for (const GateTaskPtr& job : jobs)
            queue.queue(job);
        // The starts are awaited so that the newcomer is judged against a settled set of running
        // jobs. A failed ASSERT leaves only this helper, not the calling test.
        for (const GateTaskPtr& job : jobs)
            ASSERT_TRUE(job->waitForRuns(1));
        queue.queue(newcomer);
        drainUpToHere();
    }
    void snapshot() {
        // Cleared first, so the result does not depend on whether the queue appends to the lists
        // or replaces them.
        queued.clear();
        running.clear();
        deferred.clear();
        queue.snapshot(queued, running, deferred);
    }
    std::vector<std::pair<int, Task::Ptr>> deferredEntries() const {
        // Flattens the entries into pairs that EXPECT_EQ can compare: the type being waited for,
        // then the task. Order is kept, and tasks are compared by pointer, so an equal name is not
        // enough.
        std::vector<std::pair<int, Task::Ptr>> entries;
        for (const auto& item : deferred)
            entries.emplace_back(item->blockingType, item->task);
        return entries;
    }

    TaskQueue queue;
    TaskQueue::TaskList queued, running;
    TaskQueue::DeferredTaskList deferred;

private:
    std::vector<GateTaskPtr> tasks_;
};

using Entries = std::vector<std::pair<int, Task::Ptr>>;

// With five jobs and four workers, tasks 0 to 3 run and task 4 stays queued. Opening tasks[2] must
// let the fifth start with the same thread id as tasks[2], which shows that the freed worker is
// reused and no new one is made.
TEST_F(TaskQueueTest, FiveLongTasksRunFourAtOnceAndTheFifthTakesTheFirstFreedWorker) {
    Counter started;
    std::vector<GateTaskPtr> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(gate("long-" + std::to_string(i), Task::BackupJob));
        tasks.back()->countStartsIn(started);
        queue.queue(tasks.back());
    }
    ASSERT_TRUE(started.waitFor(4));

    snapshot();
    // The lists are compared in order, so running must follow the queue order, although the jobs
    // may report their starts in another one.
    EXPECT_EQ(running, (TaskQueue::TaskList{tasks[0], tasks[1], tasks[2], tasks[3]}));
    EXPECT_EQ(queued, TaskQueue::TaskList{tasks[4]});
    EXPECT_EQ(queue.workerCount(), TaskQueue::kMaxWorkers);
    EXPECT_EQ(tasks[4]->runs(), 0);

    tasks[2]->open();
    ASSERT_TRUE(tasks[4]->waitForRuns(1));
    EXPECT_EQ(tasks[4]->threads(), tasks[2]->threads());
    EXPECT_EQ(started.value(), 5);
    EXPECT_EQ(queue.workerCount(), TaskQueue::kMaxWorkers);
}

// The cooperative case: replication preempts type 0, the resumable policy returns from its run
// when it sees Suspending, and it is then held back behind Replication until that job ends.
TEST_F(TaskQueueTest, ReplicationSuspendsRunningVersionPolicyWhichRunsAgainAfterIt) {
    auto policy = gate("version policy-pool", Task::VersionPolicy, {0, 1, 2, 3});
    policy->setResumable(true);
    auto replication = gate("replication-pool", Task::Replication, {2}, {0, 1, 5});
    queue.queue(policy);
    ASSERT_TRUE(policy->waitForRuns(1));

    queue.queue(replication);
    ASSERT_TRUE(replication->waitForRuns(1));

    // The interrupted run ends as Finished, not Suspended, because the request arrived while the
    // job was still running. The second run later adds Starting and Finished, making five states
    // in all.
    EXPECT_EQ(policy->states(), (States{Task::Starting, Task::Suspending, Task::Finished}));
    snapshot();
    EXPECT_EQ(running, TaskQueue::TaskList{replication});
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(deferredEntries(), (Entries{{Task::Replication, policy}}));

    replication->open();
    ASSERT_TRUE(policy->waitForRuns(2));
    policy->open();
    ASSERT_TRUE(policy->waitForStateCount(Task::Finished, 2));

    EXPECT_EQ(policy->states(), (States{Task::Starting, Task::Suspending, Task::Finished, Task::Starting,
                                        Task::Finished}));
    EXPECT_EQ(replication->states(), (States{Task::Starting, Task::Finished}));
}

// The policy is not resumable here, so Suspending does not end its wait and replication stays at 0
// runs until the gate opens. Although that run was complete, the policy still runs once more,
// giving two runs.
TEST_F(TaskQueueTest, PreemptedJobThatIgnoresTheRequestRunsToItsEndAndAgainLater) {
    auto policy = gate("version policy-pool", Task::VersionPolicy, {0, 1, 2, 3});
    auto replication = gate("replication-pool", Task::Replication, {2}, {0, 1, 5});
    queue.queue(policy);
    ASSERT_TRUE(policy->waitForRuns(1));
    queue.queue(replication);
    ASSERT_TRUE(policy->waitForStateCount(Task::Suspending, 1));
    EXPECT_EQ(replication->runs(), 0);

    policy->open();
    ASSERT_TRUE(replication->waitForRuns(1));
    // The policy's second run waits behind replication, so this gate must open as well. The
    // policy's own gate is already open and its second run ends by itself.
    replication->open();
    ASSERT_TRUE(policy->waitForStateCount(Task::Finished, 2));
    EXPECT_EQ(policy->runs(), 2);
}

TEST_F(TaskQueueTest, LateSuspendRequestIsConfirmedAsSuspended) {
    auto task = gate("late", Task::VersionPolicy);
    // A raw pointer, because a shared one captured by a slot of the task's own signal would keep
    // the task alive for good.
    Task* raw = task.get();
    task->stateChanged.connect([raw](Task::Ptr, Task::TaskState s) {
        if (s == Task::Finished)
            raw->requestSuspend();  // as if a preemption came just after the job ended
    });
    task->open();
    queue.queue(task);
    ASSERT_TRUE(task->waitForStateCount(Task::Suspended, 1));
    EXPECT_EQ(task->states(), (States{Task::Starting, Task::Finished, Task::Suspending, Task::Suspended}));
}

// Type 2 is running when second and alert arrive, and both wait for it, so both are deferred. The
// backup waits for nothing and passes them to take the last worker.
TEST_F(TaskQueueTest, WaitingTasksAreDeferredAndReleasedInQueueOrder) {
    Counter started;
    auto first = gate("replication-1", Task::Replication, {2});
    auto second = gate("replication-2", Task::Replication, {2});
    auto alert = gate("alert", Task::StorageNodeAlert, {2});
    auto backup = gate("backup", Task::BackupJob);
    queue.queue(first);
    ASSERT_TRUE(first->waitForRuns(1));
    // One replication, two fillers and the later backup make four blocked jobs. Only the worker of
    // the first job to end can then take a released task, which makes the thread checks below
    // meaningful.
    auto fillers = occupy(2, started);
    ASSERT_TRUE(started.waitFor(2));
    queue.queue(second);
    queue.queue(alert);
    queue.queue(backup);
    // The backup was queued last, so its start shows that second and alert have already been taken
    // and deferred.
    ASSERT_TRUE(backup->waitForRuns(1));

    // Four jobs now hold all four workers.
    snapshot();
    EXPECT_EQ(deferredEntries(), (Entries{{Task::Replication, second}, {Task::Replication, alert}}));
    EXPECT_EQ(running, (TaskQueue::TaskList{first, fillers[0], fillers[1], backup}));

    // The worker that ran the ended task takes the released ones in their order.
    first->open();
    ASSERT_TRUE(second->waitForRuns(1));
    snapshot();
    // alert also waits for type 2, and second is of that type, yet alert is queued and not
    // deferred: the wait rule is applied when a worker takes a task, and no worker is free to do
    // so.
    EXPECT_EQ(queued, TaskQueue::TaskList{alert});
    EXPECT_TRUE(deferred.empty());
    EXPECT_EQ(second->threads(), first->threads());

    second->open();
    ASSERT_TRUE(alert->waitForRuns(1));
    EXPECT_EQ(alert->threads(), first->threads());
}

// Replication waits for type 5 and may preempt type 0, and both are running. Only the wait may
// take effect: one deferred entry, and no Suspending among the policy's states.
TEST_F(TaskQueueTest, WaitForRuleComesBeforePreemptRule) {
    auto policy = gate("version policy-pool", Task::VersionPolicy);
    policy->setResumable(true);
    auto copies = gate("copies-pool", Task::FileVersionCopyCount);
    auto replication = gate("replication-pool", Task::Replication, {5}, {0});
    offerWhileRunning({policy, copies}, replication);

    snapshot();
    EXPECT_EQ(deferredEntries(), (Entries{{Task::FileVersionCopyCount, replication}}));
    EXPECT_EQ(policy->states(), States{Task::Starting});
}

// Each of the two preempted jobs yields two entries, four in all: the newcomer behind the job's
// type, and the job behind Replication. Neither job is resumable, so both stay in Suspending and
// the lists hold still for the snapshot.
TEST_F(TaskQueueTest, PreemptingTwoTypesDefersEachWay) {
    auto policy = gate("version policy-pool", Task::VersionPolicy);
    auto copies = gate("copies-pool", Task::FileVersionCopyCount);
    auto replication = gate("replication-pool", Task::Replication, {2}, {0, 1, 5});
    offerWhileRunning({policy, copies}, replication);

    snapshot();
    EXPECT_EQ(deferredEntries(), (Entries{{Task::VersionPolicy, replication},
                                          {Task::Replication, policy},
                                          {Task::FileVersionCopyCount, replication},
                                          {Task::Replication, copies}}));
    EXPECT_EQ(policy->state(), Task::Suspending);
    EXPECT_EQ(copies->state(), Task::Suspending);
}

// The running alert blocks all three collection tasks. The third has the name and user of the
// deferred first one, so it is dropped: it is told Finished without a Starting and never runs. The
// same name under another user is kept.
TEST_F(TaskQueueTest, DeferredDuplicateOfTheSameUserIsDroppedButAnotherUsersTaskIsKept) {
    QueueLockProbe probe(queue);
    auto blocker = gate("alert", Task::StorageNodeAlert);
    auto mine = add(userTask("data collection-pool", Task::DataCollection, {4}, "alice"));
    auto theirs = add(userTask("data collection-pool", Task::DataCollection, {4}, "bob"));
    auto mineAgain = add(userTask("data collection-pool", Task::DataCollection, {4}, "alice"));
    // The slot runs on a worker, so its result goes through a promise and is checked on the test's
    // thread. set_value() throws on a second call, so Finished may be announced only once.
    std::promise<bool> finishedOutsideLock;
    mineAgain->stateChanged.connect([&](Task::Ptr, Task::TaskState s) {
        if (s == Task::Finished)
            finishedOutsideLock.set_value(probe.lockIsFree());
    });
    queue.queue(blocker);
    ASSERT_TRUE(blocker->waitForRuns(1));
    queue.queue(mine);
    queue.queue(theirs);
    queue.queue(mineAgain);
    drainUpToHere();

    auto probed = finishedOutsideLock.get_future();
    // The marker may have run on another worker while the slot was still probing, so the drain
    // alone does not prove that the result is there.
    ASSERT_EQ(probed.wait_for(kStuck), std::future_status::ready);
    EXPECT_TRUE(probed.get());
    snapshot();
    EXPECT_EQ(deferredEntries(), (Entries{{Task::StorageNodeAlert, mine}, {Task::StorageNodeAlert, theirs}}));
    EXPECT_EQ(mineAgain->states(), States{Task::Finished});
    EXPECT_EQ(mineAgain->runs(), 0);

    // Opened before the blocker, so that both tasks can end as soon as they are released.
    mine->open();
    theirs->open();
    blocker->open();
    ASSERT_TRUE(mine->waitForDone(20000));
    ASSERT_TRUE(theirs->waitForDone(20000));
    EXPECT_EQ(mineAgain->runs(), 0);
}

TEST_F(TaskQueueTest, TaskCancelledWhileQueuedEndsFinishedWithoutRunning) {
    QueueLockProbe probe(queue);
    Counter started;
    // All four workers are blocked, which keeps the next task in the queue while it is cancelled.
    // Opening one filler then frees a worker to take it.
    auto fillers = occupy(4, started);
    ASSERT_TRUE(started.waitFor(4));
    auto cancelled = gate("cancelled", Task::BackupJob);
    std::promise<bool> finishedOutsideLock;
    cancelled->stateChanged.connect([&](Task::Ptr, Task::TaskState s) {
        if (s == Task::Finished)
            finishedOutsideLock.set_value(probe.lockIsFree());
    });
    queue.queue(cancelled);
    cancelled->cancel();

    fillers[0]->open();
    auto probed = finishedOutsideLock.get_future();
    ASSERT_EQ(probed.wait_for(kStuck), std::future_status::ready);
    EXPECT_TRUE(probed.get());

    // The done event is set although the job never executed, so a caller waiting for a cancelled
    // task is released too.
    EXPECT_TRUE(cancelled->waitForDone(0));
    EXPECT_EQ(cancelled->runs(), 0);
    EXPECT_EQ(cancelled->states(), (States{Task::Cancelling, Task::Finished}));
    EXPECT_FALSE(queue.isQueuedOrRunning(cancelled));
}

TEST_F(TaskQueueTest, IsQueuedOrRunningIgnoresDeferredTasksAndAsksConflictsWith) {
    Counter started;
    auto runningTask = add(userTask("maintenance-pool", Task::StorageNodeAlert, {}, "alice"));
    auto deferredTask = gate("deferred", Task::StorageNodeAlert, {4});
    queue.queue(runningTask);
    ASSERT_TRUE(runningTask->waitForRuns(1));
    queue.queue(deferredTask);
    // With the running maintenance task these three fill the four workers, so queuedTask stays
    // queued. Their starts also show that deferredTask, queued before them, has been taken and put
    // aside.
    occupy(3, started);
    ASSERT_TRUE(started.waitFor(3));
    auto queuedTask = gate("queued", Task::BackupJob);
    queue.queue(queuedTask);
    snapshot();
    ASSERT_EQ(queued, TaskQueue::TaskList{queuedTask});
    ASSERT_EQ(deferredEntries(), (Entries{{Task::StorageNodeAlert, deferredTask}}));

    // These are new objects, so a match rests on name and conflictsWith(), not on identity. For
    // "bob" the name matches but the user does not; "deferred" exists only in the deferred list;
    // "other" is in none.
    EXPECT_TRUE(queue.isQueuedOrRunning(userTask("maintenance-pool", Task::StorageNodeAlert, {}, "alice")));
    EXPECT_FALSE(queue.isQueuedOrRunning(userTask("maintenance-pool", Task::StorageNodeAlert, {}, "bob")));
    EXPECT_TRUE(queue.isQueuedOrRunning(GateTask::create("queued", Task::BackupJob)));
    EXPECT_FALSE(queue.isQueuedOrRunning(GateTask::create("deferred", Task::StorageNodeAlert)));
    EXPECT_FALSE(queue.isQueuedOrRunning(GateTask::create("other", Task::BackupJob)));
}

// Sets up one task of each kind, running, queued and deferred, plus a running job that ignores
// cancellation, so that the wait inside stop() can be observed.
TEST_F(TaskQueueTest, StopCancelsEverythingAndReturnsOnlyAfterRunningTasksReturned) {
    Counter started;
    auto stubborn = gate("stubborn", Task::StorageNodeAlert);
    stubborn->setStubborn(true);
    queue.queue(stubborn);
    ASSERT_TRUE(stubborn->waitForRuns(1));
    auto deferredTask = gate("deferred", Task::StorageNodeAlert, {4});
    queue.queue(deferredTask);
    auto fillers = occupy(3, started);
    ASSERT_TRUE(started.waitFor(3));
    auto queuedTask = gate("queued", Task::BackupJob);
    queue.queue(queuedTask);

    // stop() blocks until the stubborn job returns, so it needs its own thread while this one
    // checks and then opens the gate.
    auto stopped = std::async(std::launch::async, [this] { queue.stop(); });
    ASSERT_TRUE(stubborn->waitForStateCount(Task::Cancelling, 1));
    for (const auto& filler : fillers)
        ASSERT_TRUE(filler->waitForDone(20000));
    // The fillers ended through cancellation alone, as their gates are still closed. A zero wait
    // that times out shows stop() still held up by the stubborn job.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

    stubborn->open();
    stopped.get();

    EXPECT_EQ(stubborn->state(), Task::Finished);
    // The queued task is cancelled but stays in the list, while the deferred one is removed
    // without being told anything and remains Idle.
    EXPECT_EQ(queuedTask->state(), Task::Cancelling);
    EXPECT_EQ(queuedTask->runs(), 0);
    EXPECT_EQ(deferredTask->state(), Task::Idle);
    EXPECT_EQ(deferredTask->runs(), 0);
    snapshot();
    EXPECT_EQ(queued, TaskQueue::TaskList{queuedTask});
    EXPECT_TRUE(running.empty());
    EXPECT_TRUE(deferred.empty());
    EXPECT_EQ(queue.workerCount(), 0u);

    auto late = gate("late", Task::BackupJob);
    queue.queue(late);
    snapshot();
    // A task offered after stop() is ignored: it is not listed and gets no state signal.
    EXPECT_EQ(queued, TaskQueue::TaskList{queuedTask});
    EXPECT_EQ(late->states(), States{});
    queue.stop();  // a second stop is harmless
}

TEST_F(TaskQueueTest, DumpWritesTheThreeLists) {
    zarv::test::TraceCapture log;
    Counter started;
    auto replication = gate("replication-pool", Task::Replication, {2});
    queue.queue(replication);
    ASSERT_TRUE(replication->waitForRuns(1));
    auto waiting = gate("replication-other", Task::Replication, {2});
    queue.queue(waiting);
    occupy(3, started);
    ASSERT_TRUE(started.waitFor(3));
    // An empty name must still print its brackets.
    auto queuedTask = gate("", Task::DatabaseBackup);
    queue.queue(queuedTask);

    queue.dump();

    // The log is compared whole, so queueing and starting the tasks must write nothing either. The
    // numbers are type and state codes, as in 15 for Recovery Job and 2 for running.
    const std::vector<std::string> expected = {
        " ",
        " ",
        "    Running Tasks - size:[4]",
        "        name[replication-pool], type:[2][replication], state:[2][running]",
        "        name[filler-0], type:[15][Recovery Job], state:[2][running]",
        "        name[filler-1], type:[15][Recovery Job], state:[2][running]",
        "        name[filler-2], type:[15][Recovery Job], state:[2][running]",
        "    Queued Tasks - size:[1]",
        "        name[], type:[14][Database Backup], state:[0][idle]",
        "    Deferred Tasks - size:[1]",
        "        type:[2][replication], name:[replication-other], type:[2][replication], state:[0][idle]",
        " ",
        " ",
    };
    EXPECT_EQ(log.lines(), expected);
}

// The slot throws on Starting, before execute() is reached, so faulty has 0 runs. The exception
// must end in the log and not in the worker thread.
TEST_F(TaskQueueTest, WorkerOutlivesASlotThatThrows) {
    zarv::test::TraceCapture log;
    auto faulty = gate("faulty", Task::BackupJob);
    faulty->stateChanged.connect([](Task::Ptr, Task::TaskState s) {
        if (s == Task::Starting)
            throw std::runtime_error("slot failed");
    });
    auto next = gate("next", Task::BackupJob);
    next->open();
    Counter started;
    occupy(3, started);  // so that one worker takes both tasks
    ASSERT_TRUE(started.waitFor(3));
    queue.queue(faulty);
    queue.queue(next);

    // The other three workers are blocked, so next can only finish if the worker that met the
    // exception carried on.
    ASSERT_TRUE(next->waitForDone(20000));
    EXPECT_EQ(faulty->runs(), 0);
    EXPECT_EQ(log.linesStartingWith("Exception in TaskQueue::run - "),
              std::vector<std::string>{"Exception in TaskQueue::run - slot failed"});
    // The failed task must also leave the running list, or it would keep blocking tasks of the
    // same name.
    EXPECT_FALSE(queue.isQueuedOrRunning(faulty));
}

TEST(TaskQueueStopped, DumpOfAnEmptyStoppedQueueShowsThreeZeroSizes) {
    TaskQueue queue;
    queue.stop();
    zarv::test::TraceCapture log;
    queue.dump();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{" ", " ", "    Running Tasks - size:[0]",
                                                     "    Queued Tasks - size:[0]", "    Deferred Tasks - size:[0]",
                                                     " ", " "}));
}

// With an idle time of 20 ms, four blocked jobs keep four workers. Once the gates open, the count
// must fall to one and stay usable, as the later task shows.
TEST(TaskQueueWorkers, WorkersAboveTheFirstEndAfterTheIdleTime) {
    TaskQueue queue(std::chrono::milliseconds(20));
    Counter started;
    std::vector<GateTaskPtr> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(GateTask::create("t" + std::to_string(i), Task::BackupJob));
        tasks.back()->countStartsIn(started);
        queue.queue(tasks.back());
    }
    ASSERT_TRUE(started.waitFor(4));
    EXPECT_EQ(queue.workerCount(), 4u);
    for (const auto& task : tasks)
        task->open();

    // Nothing signals a worker's departure: watch the count fall.
    const auto deadline = std::chrono::steady_clock::now() + kStuck;
    while (queue.workerCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(queue.workerCount(), 1u);

    auto later = GateTask::create("later", Task::BackupJob);
    later->open();
    queue.queue(later);
    EXPECT_TRUE(later->waitForDone(20000));
}

TEST(TaskQueueInstance, IsOneProcessWideQueue) {
    EXPECT_EQ(&TaskQueue::instance(), &TaskQueue::instance());
}

} // namespace
} // namespace zarv::test
