/*
 * Carries a task through its states and lets other threads watch, cancel or wait for it. A run
 * goes from starting to running, calls execute, keeps a copy of an exception caught from it, and
 * then signals the done event and finishes. State changes made through setState are announced to
 * the connected slots under the recursive mutex, while cancellation is a request that execute has
 * to notice by itself. The type also yields the lists of other types that a task waits for or
 * preempts.
 */
#include "tasks/Task.h"

#include "utils/Logging.h"

#include <algorithm>
#include <array>

namespace zarv {

namespace {

// Indexed by the numeric state, so the order must follow the enumeration.
const std::array<const char*, 7> kStateNames = {
    "idle", "starting", "running", "suspending", "suspended", "cancelling", "finished",
};

// Code 26 has no display text of its own.
const std::array<const char*, 28> kTypeNames = {
    "version policy",
    "version policy single file",
    "replication",
    "backup job",
    "storage node alert",
    "file version copy count",
    "data collection",
    "replication count update",
    "replicate chunks",
    "verify chunk inventory",
    "Transfer Worker",
    "Transfer Delete Worker",
    "Storage Verification",
    "DHT Verification",
    "Database Backup",
    "Recovery Job",
    "User Profile Update",
    "All User Profile Update",
    "Sharing Update",
    "All Sharing Update",
    "Chord Sync",
    "Machine Arrived",
    "Machine Departed",
    "Storage Node Update",
    "Meta Chunk Replication",
    "Storage Destination",
    nullptr,
    "unknown",
};

const char* const kUndefined = "Undefined";

bool contains(const std::list<int>& types, int t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

} // namespace

Task::Task(const std::string& name, TaskType type) : name_(name), type_(type) {}

Task::Task(TaskType type) : Task(std::string(), type) {}

Task::~Task() = default;

void Task::run() {
    {
        // A cancel that came after the queue took the task still stands.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The check and the change share one lock, and cancel writes the state under the same
        // mutex. Otherwise a cancel arriving between the two would be overwritten by the running
        // state.
        if (state_.load() != Cancelling) {
            setState(Starting);
            state_.store(Running);
        }
    }
    try {
        // This is called even when the task is already cancelling, so an implementation should
        // check for that before it starts work.
        execute();
    } catch (const Poco::Exception& e) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // The clone keeps the exception's actual type after the caught object is gone. This
            // handler has to come before the one for std::exception, which is a base of
            // Poco::Exception.
            lastException_.reset(e.clone());
        }
        logException(e);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            lastException_ = std::make_unique<Poco::Exception>(e.what(), 0);
        }
        logTrace(std::string("Exception in Task::Run - ") + e.what());
    }
    // The event comes before the state, so a thread released from waitForDone may for a moment
    // still read the earlier state.
    doneEvent_.set();
    setState(Finished);
}

void Task::requestSuspend() {
    setState(Suspending);
}

void Task::markSuspended() {
    setState(Suspended);
}

void Task::cancel() {
    // The state is set before the event, so a thread woken from waitForCancel does not find the
    // state from before the cancel.
    setState(Cancelling);
    cancelEvent_.set();
}

void Task::markFinished() {
    setState(Finished);
}

// For a task that will not be run: without the event, threads in waitForDone would go on waiting.
void Task::finishUnrun() {
    doneEvent_.set();
    markFinished();
}

bool Task::conflictsWith(Ptr) {
    return true;
}

Task::Ptr Task::selfOrNull() {
    // A task used only through a direct call of execute() may live outside a
    // shared pointer; its slots then get an empty pointer instead of a throw.
    return weak_from_this().lock();
}

// The slots run while the mutex is held, so they see changes in the order they were made. The
// mutex is recursive, so a slot may call back into the task on the same thread, but a slow slot
// holds up other threads that change the state.
void Task::setState(TaskState s) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    state_.store(s);
    stateChanged(selfOrNull(), s);
}

void Task::setProgress(float p) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        progress_.store(p);
    }
    setState(Running);
}

Task::SchedulingPolicy Task::schedulingPolicy(TaskType type) {
    switch (type) {
    case VersionPolicy:
    case VersionPolicySingleFile:
        return {{VersionPolicy, VersionPolicySingleFile, Replication, BackupJob}, {}};
    case Replication:
        return {{Replication}, {VersionPolicy, VersionPolicySingleFile, FileVersionCopyCount}};
    case BackupJob:
        return {{}, {VersionPolicy, VersionPolicySingleFile}};
    case StorageNodeAlert:
        return {{StorageNodeAlert}, {}};
    case FileVersionCopyCount:
        return {{FileVersionCopyCount, Replication}, {}};
    case DataCollection:
        return {{DataCollection}, {}};
    case StorageDestination:
        return {{StorageDestination}, {}};
    default:
        return {};
    }
}

// Replaces both lists with those for the task's type, so lists set by hand must be set after this
// call.
void Task::applySchedulingPolicy() {
    const SchedulingPolicy policy = schedulingPolicy(type_);
    setWaitForTypes(policy.waitFor);
    setPreemptTypes(policy.preempt);
}

void Task::setWaitForTypes(const std::list<int>& types) {
    waitForTypes_ = types;
}

void Task::setPreemptTypes(const std::list<int>& types) {
    preemptTypes_ = types;
}

bool Task::waitsForType(int t) const {
    return contains(waitForTypes_, t);
}

bool Task::preemptsType(int t) const {
    return contains(preemptTypes_, t);
}

bool Task::waitForCancel(long ms) {
    return cancelEvent_.tryWait(ms);
}

// A negative time waits without limit; otherwise the result is false if the task was not done in
// time.
bool Task::waitForDone(long ms) {
    if (ms < 0) {
        doneEvent_.wait();
        return true;
    }
    return doneEvent_.tryWait(ms);
}

std::string Task::stateName(TaskState s) {
    if (s < 0 || static_cast<std::size_t>(s) >= kStateNames.size())
        return kUndefined;
    return kStateNames[s];
}

// Codes outside the table and the empty entry give "Undefined": 25 gives "Storage Destination", 26
// and 28 give "Undefined", and 27 gives "unknown".
std::string Task::typeName(TaskType t) {
    if (t < 0 || static_cast<std::size_t>(t) >= kTypeNames.size() || kTypeNames[t] == nullptr)
        return kUndefined;
    return kTypeNames[t];
}

std::string Task::stateName() const {
    return stateName(state());
}

std::string Task::typeName() const {
    return typeName(type_);
}

// The name has its own mutex, so reading it does not wait for slots that run under the state
// mutex.
std::string Task::name() const {
    std::lock_guard<std::mutex> lock(nameMutex_);
    return name_;
}

void Task::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(nameMutex_);
    name_ = name;
}

// Hands out a clone that belongs to the caller, so it stays valid if another run replaces the
// stored exception. The result is null if none was recorded.
std::unique_ptr<Poco::Exception> Task::lastException() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastException_ ? std::unique_ptr<Poco::Exception>(lastException_->clone()) : nullptr;
}

} // namespace zarv
