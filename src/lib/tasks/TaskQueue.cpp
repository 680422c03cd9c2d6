#include "tasks/TaskQueue.h"

#include "utils/Logging.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <system_error>

namespace zarv {

namespace {

bool sameName(const Task::Ptr& a, const Task::Ptr& b) {
    return a->name() == b->name();
}

bool findsDuplicate(const TaskQueue::TaskList& tasks, const Task::Ptr& candidate) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const Task::Ptr& task) {
        return sameName(task, candidate) && candidate->conflictsWith(task);
    });
}

std::string taskLine(const Task& task) {
    return "        name[" + task.name() + "], type:[" + std::to_string(task.type()) + "][" + task.typeName() +
           "], state:[" + std::to_string(task.state()) + "][" + task.stateName() + "]";
}

std::string deferredLine(const TaskQueue::DeferredTaskItem& item) {
    const Task& task = *item.task;
    return "        type:[" + std::to_string(item.blockingType) + "][" +
           Task::typeName(static_cast<Task::TaskType>(item.blockingType)) + "], name:[" + task.name() +
           "], type:[" + std::to_string(task.type()) + "][" + task.typeName() + "], state:[" +
           std::to_string(task.state()) + "][" + task.stateName() + "]";
}

// Keeps a worker alive whatever a task or one of its slots throws.
template <typename Work>
void guarded(Work work) {
    try {
        work();
    } catch (const Poco::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        logTrace(std::string("Exception in TaskQueue::run - ") + e.what());
    } catch (...) {
        logTrace("Exception in TaskQueue::run - unknown exception");
    }
}

} // namespace

TaskQueue& TaskQueue::instance() {
    static TaskQueue queue;
    return queue;
}

TaskQueue::TaskQueue(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {
    Lock lock(mutex_);
    startWorker();
}

TaskQueue::~TaskQueue() {
    stop();
}

void TaskQueue::queue(Task::Ptr task) {
    std::list<std::thread> retired;
    {
        Lock lock(mutex_);
        if (!running_)
            return;
        queuedTasks_.push_back(task);
        startWorker();
        retired.swap(retiredWorkers_);
    }
    joinWorkers(retired);
}

// Wakes one idle worker, or starts a new one while fewer than four exist. When
// all four are busy the task waits for the first of them to come back. An idle
// worker waits on the queue's own lock, so a task queued while workers go idle
// always finds one.
void TaskQueue::startWorker() {
    if (idleWorkers_ > 0) {
        --idleWorkers_;
        ++wakeups_;
        workAvailable_.notify_one();
        return;
    }
    if (workers_.size() >= kMaxWorkers)
        return;
    try {
        workers_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
        logTrace(std::string("TaskQueue::startWorker: cannot start a worker thread - ") + e.what());
    }
}

bool TaskQueue::isQueuedOrRunning(Task::Ptr candidate) {
    Lock lock(mutex_);
    return isQueued(candidate) || isRunning(candidate);
}

bool TaskQueue::isQueued(const Task::Ptr& candidate) {
    Lock lock(mutex_);
    return findsDuplicate(queuedTasks_, candidate);
}

bool TaskQueue::isRunning(const Task::Ptr& candidate) {
    Lock lock(mutex_);
    return findsDuplicate(runningTasks_, candidate);
}

void TaskQueue::run() {
    Lock lock(mutex_);
    while (running_) {
        bool stay = true;
        guarded([&] { stay = takeNext(lock); });
        if (!lock.owns_lock())
            lock.lock();
        if (!stay)
            break;
    }
    retireWorker();
}

// One turn of the worker loop, entered and left with the lock held. Answers
// false when the worker is to leave.
bool TaskQueue::takeNext(Lock& lock) {
    if (queuedTasks_.empty())
        return waitForWork(lock);

    Task::Ptr task = queuedTasks_.front();
    queuedTasks_.pop_front();

    if (task->state() == Task::Cancelling) {
        // Cancelled while it waited: it never runs, and ends here so that
        // nobody waits for it for ever.
        lock.unlock();
        task->finishUnrun();
        lock.lock();
        return true;
    }
    if (deferIfWaiting(task) || preemptRunning(task)) {
        finishDroppedDuplicates(lock);
        return true;
    }

    runningTasks_.push_back(task);
    lock.unlock();
    guarded([&] { task->run(); });  // Task::run keeps what execute() throws; this is for the rest
    lock.lock();

    removeRunning(task);
    if (task->state() == Task::Suspending)
        task->markSuspended();
    releaseDeferred(task);
    return true;
}

// Called with the lock held and the queue empty. Answers false when the worker
// is to leave: the queue stopped, or it stayed idle for the idle time while
// other workers exist.
bool TaskQueue::waitForWork(Lock& lock) {
    ++idleWorkers_;
    for (;;) {
        workAvailable_.wait_for(lock, idleTime_, [this] { return wakeups_ > 0 || !running_; });
        if (wakeups_ > 0) {
            --wakeups_;  // queue() already took this worker off the idle count
            return true;
        }
        if (!running_ || workers_.size() > kMinWorkers) {
            --idleWorkers_;
            return false;
        }
    }
}

// Called with the lock held by a worker leaving its loop.
void TaskQueue::retireWorker() {
    const auto self = std::this_thread::get_id();
    const auto it = std::find_if(workers_.begin(), workers_.end(),
                                 [self](const std::thread& t) { return t.get_id() == self; });
    if (it != workers_.end())  // stop() may already have taken it to be joined
        retiredWorkers_.splice(retiredWorkers_.end(), workers_, it);
}

void TaskQueue::joinWorkers(std::list<std::thread>& threads) {
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stop() called from a task: this worker cannot wait for itself
        else if (t.joinable())
            t.join();
    }
    threads.clear();
}

void TaskQueue::finishDroppedDuplicates(Lock& lock) {
    if (droppedDuplicates_.empty())
        return;
    TaskList dropped;
    dropped.swap(droppedDuplicates_);
    lock.unlock();
    for (const Task::Ptr& task : dropped)
        task->markFinished();
    lock.lock();
}

bool TaskQueue::deferIfWaiting(const Task::Ptr& task) {
    if (task->waitForTypes().empty())
        return false;
    for (const Task::Ptr& runningTask : runningTasks_) {
        if (task->waitsForType(runningTask->type())) {
            defer(runningTask->type(), task);
            return true;
        }
    }
    return false;
}

bool TaskQueue::preemptRunning(const Task::Ptr& task) {
    if (task->preemptTypes().empty())
        return false;
    bool preempted = false;
    for (const Task::Ptr& runningTask : runningTasks_) {
        if (task->preemptsType(runningTask->type())) {
            defer(runningTask->type(), task);
            defer(task->type(), runningTask);
            runningTask->requestSuspend();
            preempted = true;
        }
    }
    return preempted;
}

// A task is dropped as a duplicate when an entry of the same blocking type
// already holds a task it conflicts with (same name, and for maintenance
// tasks the same identity).
void TaskQueue::defer(int blockingType, const Task::Ptr& task) {
    for (const DeferredTaskItemPtr& item : deferredTasks_) {
        if (item->blockingType == blockingType && sameName(item->task, task) && task->conflictsWith(item->task)) {
            droppedDuplicates_.push_back(task);
            return;
        }
    }
    deferredTasks_.push_back(boost::make_shared<DeferredTaskItem>(blockingType, task));
}

void TaskQueue::releaseDeferred(const Task::Ptr& ended) {
    for (auto it = deferredTasks_.begin(); it != deferredTasks_.end();) {
        if ((*it)->blockingType == ended->type()) {
            queuedTasks_.push_back((*it)->task);
            it = deferredTasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskQueue::removeRunning(const Task::Ptr& task) {
    runningTasks_.remove(task);
}

// Drops the deferred tasks and answers the tasks to cancel: every queued task,
// then every running one.
TaskQueue::TaskList TaskQueue::cancelAll() {
    Lock lock(mutex_);
    TaskList toCancel = queuedTasks_;
    toCancel.insert(toCancel.end(), runningTasks_.begin(), runningTasks_.end());
    deferredTasks_.clear();
    return toCancel;
}

void TaskQueue::stop() {
    std::lock_guard<std::mutex> stopping(stopMutex_);
    TaskList toCancel;
    std::list<std::thread> threads;
    {
        Lock lock(mutex_);
        if (running_) {
            running_ = 0;
            toCancel = cancelAll();
        }
        threads.splice(threads.end(), workers_);
        threads.splice(threads.end(), retiredWorkers_);
        workAvailable_.notify_all();
    }
    // Cancelled outside the lock: a cancel slot may take a lock of its own that
    // is held by a thread calling queue(). A running task whose work is already
    // over is left finished.
    for (const Task::Ptr& task : toCancel) {
        if (!task->waitForDone(0))
            task->cancel();
    }
    joinWorkers(threads);
}

void TaskQueue::dump() {
    Lock lock(mutex_);
    logTrace(" ");
    logTrace(" ");
    logTrace("    Running Tasks - size:[" + std::to_string(runningTasks_.size()) + "]");
    for (const Task::Ptr& task : runningTasks_)
        logTrace(taskLine(*task));
    logTrace("    Queued Tasks - size:[" + std::to_string(queuedTasks_.size()) + "]");
    for (const Task::Ptr& task : queuedTasks_)
        logTrace(taskLine(*task));
    logTrace("    Deferred Tasks - size:[" + std::to_string(deferredTasks_.size()) + "]");
    for (const DeferredTaskItemPtr& item : deferredTasks_)
        logTrace(deferredLine(*item));
    logTrace(" ");
    logTrace(" ");
}

void TaskQueue::snapshot(TaskList& queued, TaskList& running, DeferredTaskList& deferred) {
    Lock lock(mutex_);
    queued = queuedTasks_;
    running = runningTasks_;
    deferred = deferredTasks_;
}

std::size_t TaskQueue::workerCount() {
    Lock lock(mutex_);
    return workers_.size();
}

} // namespace zarv
