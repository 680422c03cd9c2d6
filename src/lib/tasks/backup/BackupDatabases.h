#pragma once

#include "utils/Identifiers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/TimerTask.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace zarv::backup::tasks {

// A one-shot start of one identity's catalog backup: queues its
// BackupDatabaseTask on the task queue when it fires.
class BackupDatabase : public Poco::Util::TimerTask {
public:
    using Ptr = Poco::AutoPtr<BackupDatabase>;

    explicit BackupDatabase(const VRIdentifier& identity);
    void run() override;

    // Set when its run begins (the timer's own record of a run is kept only
    // by the timer, and tests run starts by hand).
    bool hasRun() const { return hasRun_.load(); }
    const VRIdentifier& identity() const { return identity_; }

private:
    VRIdentifier identity_;
    std::atomic<bool> hasRun_{false};
};

// The periodic check for changed catalogs: every check period (and at once
// when a catalog first becomes dirty, through databaseDirty) it arms a
// delayed BackupDatabase per dirty identity; a later change within the delay
// moves the start on.
class BackupDatabases : public Poco::Util::TimerTask {
public:
    using Ptr = Poco::AutoPtr<BackupDatabases>;

    // Puts one check on the scheduling clock's timer: at once, then every
    // check period. Throws Poco::Exception "missing timer" without a timer.
    static void schedule();

    BackupDatabases();
    void run() override;
    // Arms (or moves on) the identity's start, unless its backup task exists.
    void scheduleBackup(const VRIdentifier& identity);

    // The start last armed for the identity, if any.
    BackupDatabase::Ptr pendingStart(const VRIdentifier& identity);

protected:
    ~BackupDatabases() override;

private:
    bool isPending(const VRIdentifier& identity);
    void connectDirtySlot();

    // Lets the databaseDirty slot outlive this object safely: the destructor
    // clears the owner under the slot's mutex, so no call reaches it after.
    struct SlotTarget {
        std::mutex mutex;
        BackupDatabases* owner = nullptr;
    };

    std::shared_ptr<SlotTarget> slotTarget_;
    boost::signals2::connection dirtyConnection_;
    std::mutex mutex_;
    std::map<VRIdentifier, BackupDatabase::Ptr> pending_;
};

} // namespace zarv::backup::tasks
