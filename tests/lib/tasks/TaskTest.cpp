/*
 * Checks Task by itself, without a queue, by calling its operations directly and comparing the
 * recorded states, the kept exception and the two waits. Where run() is called on the test's own
 * thread, the gate is opened beforehand, because nobody else could open it. Together the tests
 * show that state and events are separate: a state can be overwritten while an earlier
 * cancellation still stands, and marking a task finished does not signal the end of a run.
 */
#include "TaskTestSupport.h"

#include <Poco/Exception.h>

namespace zarv::test {
namespace {

using States = std::vector<Task::TaskState>;

TEST(TaskNames, TypeAndStateTexts) {
    // Codes outside the table, such as 28 and -1, must give "Undefined" and not fail, while 27 has
    // its own text, "unknown".
    const std::vector<std::pair<int, std::string>> types = {
        {0, "version policy"}, {2, "replication"},    {3, "backup job"},       {10, "Transfer Worker"},
        {14, "Database Backup"}, {15, "Recovery Job"}, {25, "Storage Destination"},
        {26, "Undefined"},       {27, "unknown"},      {28, "Undefined"},        {-1, "Undefined"},
    };
    for (const auto& [code, text] : types)
        EXPECT_EQ(Task::typeName(static_cast<Task::TaskType>(code)), text) << code;

    const std::vector<std::pair<int, std::string>> states = {
        {0, "idle"},       {1, "starting"},   {2, "running"},   {3, "suspending"}, {4, "suspended"},
        {5, "cancelling"}, {6, "finished"},   {7, "Undefined"}, {-1, "Undefined"},
    };
    for (const auto& [code, text] : states)
        EXPECT_EQ(Task::stateName(static_cast<Task::TaskState>(code)), text) << code;
}

TEST(Task, NeverRunTaskEmitsNothingAndKeepsItsEventsUnset) {
    int signals = 0;
    {
        // The inner scope destroys the task before the count is checked, so a signal sent during
        // destruction would be noticed.
        auto task = GateTask::create("never", Task::BackupJob);
        task->stateChanged.connect([&](Task::Ptr, Task::TaskState) { ++signals; });
        EXPECT_EQ(task->state(), Task::Idle);
        EXPECT_EQ(task->progress(), 0.0f);
        EXPECT_FALSE(task->waitForCancel(0));
        EXPECT_FALSE(task->waitForDone(0));
        EXPECT_EQ(task->lastException(), nullptr);
    }
    EXPECT_EQ(signals, 0);
}

TEST(Task, RunAnnouncesStartingAndFinishedAndExecutesWhileRunning) {
    auto task = GateTask::create("job", Task::BackupJob);
    Task::Ptr signalled;
    task->stateChanged.connect([&](Task::Ptr t, Task::TaskState) { signalled = t; });
    task->open();

    task->run();

    // Running is set without a signal: listeners hear only Starting and Finished, while the job
    // itself reads Running from state().
    EXPECT_EQ(task->states(), (States{Task::Starting, Task::Finished}));
    EXPECT_EQ(task->stateDuringRun(), Task::Running);
    EXPECT_EQ(task->state(), Task::Finished);
    EXPECT_EQ(signalled, task);
    EXPECT_TRUE(task->waitForDone(0));
    EXPECT_TRUE(task->waitForDone(-1));
    // Finishing sets the done event but leaves the cancel event alone.
    EXPECT_FALSE(task->waitForCancel(0));
}

// run() must not let the exception out. The task still ends as Finished with its done event set,
// so waiters are released, and the failure shows only in the log and in lastException(), here with
// code 0.
TEST(Task, StandardExceptionEndsFinishedLoggedOnceAndKept) {
    zarv::test::TraceCapture log;
    auto task = GateTask::create("throws", Task::Replication);
    task->openAndThrow("disk on fire");

    task->run();

    EXPECT_EQ(task->state(), Task::Finished);
    EXPECT_TRUE(task->waitForDone(0));
    EXPECT_EQ(log.linesStartingWith("Exception in Task::Run - "),
              std::vector<std::string>{"Exception in Task::Run - disk on fire"});
    const auto kept = task->lastException();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->message(), "disk on fire");
    EXPECT_EQ(kept->code(), 0);
}

class PocoThrowingTask : public Task {
public:
    PocoThrowingTask() : Task("poco", Task::DatabaseBackup) {}
    void execute() override {
        // Message, nested exception and code are all given, so the copy can be checked for each
        // part.
        throw Poco::FileNotFoundException("catalog.db", Poco::IOException("nested"), 42);
    }
};

TEST(Task, FrameworkExceptionIsCopiedWithItsNestedExceptionAndCode) {
    zarv::test::TraceCapture log;
    auto task = boost::make_shared<PocoThrowingTask>();

    task->run();
    task->run();  // a later catch replaces the earlier copy

    EXPECT_EQ(task->state(), Task::Finished);
    const auto kept = task->lastException();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->message(), "catalog.db");
    EXPECT_EQ(kept->code(), 42);
    ASSERT_NE(kept->nested(), nullptr);
    EXPECT_EQ(kept->nested()->message(), "nested");
    // Poco's display text puts the exception's name before the message, so the log line differs
    // from message(), which is just "catalog.db". Both runs are logged, although only one copy is
    // kept.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"File not found: catalog.db", "File not found: catalog.db"}));
}

TEST(Task, WaitForCancelIsAnInterruptibleSleep) {
    auto cancelled = GateTask::create("a", Task::BackupJob);
    cancelled->cancel();
    const auto before = std::chrono::steady_clock::now();
    // The cancellation came first, so the wait must return at once. The 5 s bound, half of the 10
    // s asked for, leaves room for a slow machine.
    EXPECT_TRUE(cancelled->waitForCancel(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(cancelled->state(), Task::Cancelling);

    auto untouched = GateTask::create("b", Task::BackupJob);
    EXPECT_FALSE(untouched->waitForCancel(20));
    EXPECT_FALSE(untouched->waitForDone(20));
}

// setProgress() overwrites Cancelling with Running, so a job that reads only state() would miss
// the cancellation. The cancel event stays set, and waitForCancel(0) still reports it.
TEST(Task, ProgressAnnouncesRunningEvenWhenCancelling) {
    auto task = GateTask::create("progress", Task::BackupJob);
    task->cancel();

    task->setProgress(0.5f);

    EXPECT_EQ(task->progress(), 0.5f);
    EXPECT_EQ(task->state(), Task::Running);
    EXPECT_EQ(task->states(), (States{Task::Cancelling, Task::Running}));
    EXPECT_TRUE(task->waitForCancel(0));
}

// run() does not replace Cancelling with Starting or Running, but it does execute the job:
// stateDuringRun() begins as Idle and is set only inside execute().
TEST(Task, ACancelBetweenTheQueueAndTheRunStandsDuringTheRun) {
    auto task = GateTask::create("cancelled", Task::BackupJob);
    task->open();
    task->cancel();

    task->run();

    EXPECT_EQ(task->stateDuringRun(), Task::Cancelling);
    EXPECT_EQ(task->states(), (States{Task::Cancelling, Task::Finished}));
}

// No table of permitted moves is applied: Idle goes straight to Finished, and Finished on to
// Suspending. Each move is signalled, including one made through setState().
TEST(Task, EveryOperationMovesToItsStateWhateverTheCurrentOne) {
    auto task = GateTask::create("moves", Task::VersionPolicy);
    task->markFinished();
    task->requestSuspend();
    task->markSuspended();
    task->cancel();
    task->setState(Task::Idle);
    EXPECT_EQ(task->states(),
              (States{Task::Finished, Task::Suspending, Task::Suspended, Task::Cancelling, Task::Idle}));
    EXPECT_FALSE(task->waitForDone(0));  // marking finished is not the end of a run
}

TEST(Task, SecondRunStartsOverAndStillSeesTheEarlierCancellation) {
    auto task = GateTask::create("twice", Task::VersionPolicy);
    // The gate is closed, so the first run needs its own thread. The cancel() below ends it,
    // because GateTask's slot wakes the waiting job when Cancelling is announced.
    std::thread first([&] { task->run(); });
    ASSERT_TRUE(task->waitForRuns(1));
    task->cancel();
    first.join();
    // The second run starts from Finished, so its state goes to Starting and no longer tells the
    // job to return. Without an open gate it would block this thread.
    task->open();

    task->run();

    EXPECT_EQ(task->runs(), 2);
    EXPECT_EQ(task->states(),
              (States{Task::Starting, Task::Cancelling, Task::Finished, Task::Starting, Task::Finished}));
    // A new run resets the state but not the cancel event, so a job that polls it would stop at
    // once.
    EXPECT_TRUE(task->waitForCancel(0));
}

TEST(Task, TypeListsAndName) {
    auto task = GateTask::create("old", Task::FileVersionCopyCount, {5, 2}, {0, 1});
    EXPECT_TRUE(task->waitsForType(2));
    EXPECT_FALSE(task->waitsForType(0));
    EXPECT_TRUE(task->preemptsType(1));
    EXPECT_FALSE(task->preemptsType(5));
    task->setName("new");
    EXPECT_EQ(task->name(), "new");
    EXPECT_EQ(task->typeName(), "file version copy count");
    EXPECT_EQ(task->stateName(), "idle");
    // The base rule accepts a task of another type, here BackupJob against FileVersionCopyCount.
    EXPECT_TRUE(task->conflictsWith(GateTask::create("new", Task::BackupJob)));
}

class StackTask : public Task {
public:
    StackTask() : Task(Task::VersionPolicySingleFile) {}
    void execute() override { setProgress(1.0f); }
};

// A task on the stack has no shared pointer to pass to its slots, so they receive null and the
// state still changes. signalled starts out non-null so that a null afterwards proves the slot was
// called.
TEST(Task, TaskOutsideASharedPointerCanStillChangeItsState) {
    StackTask task;
    Task::Ptr signalled = boost::make_shared<StackTask>();
    task.stateChanged.connect([&](Task::Ptr t, Task::TaskState) { signalled = t; });
    EXPECT_EQ(task.name(), "");
    task.execute();
    EXPECT_EQ(task.state(), Task::Running);
    EXPECT_EQ(signalled, nullptr);
}

} // namespace
} // namespace zarv::test
