#pragma once

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Runnable.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace zarv {

// Base of every long-running job of the agent. A task is run by the task queue
// on one of its workers through run(); the subclass does the work in execute()
// and polls state() between steps: it returns early when the state is
// Cancelling, and a job that can be resumed also returns when it is Suspending.
// execute() must be able to run again on the same object: a suspended task is
// queued again and starts over from the beginning.
//
// Every task whose state may change must be owned by a boost::shared_ptr: each
// state change hands the task's own shared pointer to stateChanged.
//
// Locking: the task's mutex guards the state and progress changes and is held
// while stateChanged is emitted. Slots therefore run under that mutex on the
// thread that changed the state, possibly while the task queue holds its own
// lock (the lock order is always: queue, then task). A slot must not change the
// state of the same task from another thread, must not wait for a thread that
// does, and must never call into the task queue.
class Task : public Poco::Runnable,
             public boost::enable_shared_from_this<Task>,
             private boost::noncopyable {
public:
    enum TaskState : std::int32_t {
        Idle = 0,        // created, never run
        Starting = 1,    // run() entered
        Running = 2,     // execute() under way
        Suspending = 3,  // asked to suspend
        Suspended = 4,   // suspension confirmed by the queue
        Cancelling = 5,  // asked to cancel
        Finished = 6,    // over
    };

    enum TaskType : std::int32_t {
        VersionPolicy = 0,
        VersionPolicySingleFile = 1,
        Replication = 2,
        BackupJob = 3,
        StorageNodeAlert = 4,
        FileVersionCopyCount = 5,
        DataCollection = 6,
        ReplicationCountUpdate = 7,
        ReplicateChunks = 8,
        VerifyChunkInventory = 9,
        TransferWorker = 10,
        TransferDeleteWorker = 11,
        StorageVerification = 12,
        DHTVerification = 13,
        DatabaseBackup = 14,
        RecoveryJob = 15,
        UserProfileUpdate = 16,
        AllUserProfileUpdate = 17,
        SharingUpdate = 18,
        AllSharingUpdate = 19,
        ChordSync = 20,
        MachineArrived = 21,
        MachineDeparted = 22,
        StorageNodeUpdate = 23,
        MetaChunkReplication = 24,
        StorageDestination = 25,
        DeletedNodeDetection = 26,
        Unknown = 27,
    };

    using Ptr = boost::shared_ptr<Task>;
    using StateChangedSignal = boost::signals2::signal<void(Ptr, TaskState)>;

    Task(const std::string& name, TaskType type);
    explicit Task(TaskType type);
    ~Task() override;

    // Emitted on every change made through setState, with the task's mutex held.
    StateChangedSignal stateChanged;

    // Runs the job once: Starting, Running, execute(), then the done event and
    // Finished. Framework and standard exceptions of execute() are kept and
    // logged; the task still ends Finished.
    void run() final;

    virtual void requestSuspend();
    virtual void markSuspended();
    // Moves to Cancelling and sets the cancel event. Overrides call the base first.
    virtual void cancel();
    virtual void markFinished();
    virtual void execute() = 0;
    // Whether this task would duplicate `other`, a task of the same name.
    virtual bool conflictsWith(Ptr other);

    void setState(TaskState s);
    // Stores the progress and announces Running.
    void setProgress(float p);

    // The queue's scheduling policy: the types a task of each kind waits for
    // and the running types it pushes aside. Kinds without a job of the agent
    // have empty lists.
    struct SchedulingPolicy {
        std::list<int> waitFor;
        std::list<int> preempt;
    };
    static SchedulingPolicy schedulingPolicy(TaskType type);
    // Sets both lists from the policy of this task's type (for constructors).
    void applySchedulingPolicy();

    void setWaitForTypes(const std::list<int>& types);
    void setPreemptTypes(const std::list<int>& types);
    bool waitsForType(int t) const;
    bool preemptsType(int t) const;
    const std::list<int>& waitForTypes() const { return waitForTypes_; }
    const std::list<int>& preemptTypes() const { return preemptTypes_; }

    // Interruptible sleep: true as soon as the task is (or was) cancelled,
    // false when ms milliseconds pass without a cancellation.
    bool waitForCancel(long ms);
    // Waits up to ms milliseconds for the end of the work; a negative ms waits
    // without limit.
    bool waitForDone(long ms);

    static std::string stateName(TaskState s);
    static std::string typeName(TaskType t);
    std::string stateName() const;
    std::string typeName() const;

    std::string name() const;
    void setName(const std::string& name);
    TaskType type() const { return type_; }
    TaskState state() const { return state_.load(); }
    float progress() const { return progress_.load(); }

    // A copy of the exception the last run caught, or null.
    std::unique_ptr<Poco::Exception> lastException() const;

    // Ends a task that will never run: sets the done event, then Finished.
    void finishUnrun();

private:
    Ptr selfOrNull();

    mutable std::mutex nameMutex_;  // leaf lock: held only to copy the name
    std::string name_;
    std::atomic<float> progress_{0.0f};
    std::atomic<TaskState> state_{Idle};
    const TaskType type_;
    std::list<int> waitForTypes_;
    std::list<int> preemptTypes_;
    Poco::Event cancelEvent_{Poco::Event::EVENT_MANUALRESET};
    Poco::Event doneEvent_{Poco::Event::EVENT_MANUALRESET};
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Poco::Exception> lastException_;
};

} // namespace zarv
