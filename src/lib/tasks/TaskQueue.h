#pragma once

#include "tasks/Task.h"

#include <Poco/Runnable.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

namespace zarv {

// The process-wide executor of tasks: first come first served on one to four
// worker threads, with the scheduling policy that the tasks declare. A task does
// not start while a task of a type in its wait-for list runs, and a task about
// to start asks running tasks of the types in its preempt list to suspend and
// runs after them. Held-back tasks wait in the deferred list and go back to the
// end of the queue when a task of the type they wait for ends.
//
// Lock order: the queue's lock, then a task's own mutex. The queue calls task
// operations (requestSuspend, markSuspended, conflictsWith, ...) while
// holding its lock, so a slot of a task's stateChanged signal must never call
// the queue. The state changes of tasks the queue drops without running them
// (cancelled while waiting, or duplicates of a deferred task) are made after the
// queue's lock has been released, and so are the cancellations of stop().
class TaskQueue final : public Poco::Runnable, private boost::noncopyable {
public:
    struct DeferredTaskItem {
        DeferredTaskItem(int blockingType, Task::Ptr task) : blockingType(blockingType), task(task) {}
        int blockingType;  // released when a task of this type ends on a worker
        Task::Ptr task;
    };
    using DeferredTaskItemPtr = boost::shared_ptr<DeferredTaskItem>;
    using TaskList = std::list<Task::Ptr>;
    using DeferredTaskList = std::list<DeferredTaskItemPtr>;

    static constexpr std::size_t kMinWorkers = 1;
    static constexpr std::size_t kMaxWorkers = 4;
    static constexpr std::chrono::milliseconds kIdleTime{10000};

    static TaskQueue& instance();

    // The process-wide queue is instance(); a queue of its own is for tests and
    // benchmarks. idleTime is how long a worker above the first stays idle.
    explicit TaskQueue(std::chrono::milliseconds idleTime = kIdleTime);
    ~TaskQueue() override;

    // Appends the task and wakes or starts one worker; drops it once stopped.
    // Never looks for duplicates: ask isQueuedOrRunning first where that matters.
    void queue(Task::Ptr task);
    // Whether a queued or running task has the candidate's name and the
    // candidate's conflictsWith agrees. Deferred tasks do not count.
    bool isQueuedOrRunning(Task::Ptr candidate);
    // Stops for good: cancels every queued and running task, drops the deferred
    // ones, and returns when every running task has returned from Task::run.
    void stop();

    // The worker loop; only the queue's own worker threads call it.
    void run() override;

    // Diagnostics: writes the three lists to the log, or copies them out.
    void dump();
    void snapshot(TaskList& queued, TaskList& running, DeferredTaskList& deferred);
    // Worker threads currently alive (busy or idle).
    std::size_t workerCount();

private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    bool isQueued(const Task::Ptr& candidate);
    bool isRunning(const Task::Ptr& candidate);
    bool deferIfWaiting(const Task::Ptr& task);
    bool preemptRunning(const Task::Ptr& task);
    void defer(int blockingType, const Task::Ptr& task);
    void releaseDeferred(const Task::Ptr& ended);
    void removeRunning(const Task::Ptr& task);
    TaskList cancelAll();

    void startWorker();
    bool waitForWork(Lock& lock);
    void retireWorker();
    void finishDroppedDuplicates(Lock& lock);
    bool takeNext(Lock& lock);
    static void joinWorkers(std::list<std::thread>& threads);

    std::list<std::thread> workers_;         // alive: running the loop or idle in it
    std::list<std::thread> retiredWorkers_;  // left after their idle time, to be joined
    TaskList runningTasks_;
    TaskList queuedTasks_;
    DeferredTaskList deferredTasks_;
    std::recursive_mutex mutex_;  // guards the lists and the worker bookkeeping
    std::atomic<int> running_{1};  // 0 once stop() has run

    std::condition_variable_any workAvailable_;
    std::size_t idleWorkers_ = 0;  // waiting for work and not yet claimed by queue()
    std::size_t wakeups_ = 0;      // idle workers claimed by queue() that have not woken yet
    TaskList droppedDuplicates_;   // marked finished once the lock is released
    const std::chrono::milliseconds idleTime_;
    std::mutex stopMutex_;         // serialises stop() calls
};

} // namespace zarv
