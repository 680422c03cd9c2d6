/*
 * Turns changed catalogs into queued backup tasks. The periodic check and the databaseDirty signal
 * both lead to scheduleBackup, which keeps the latest delayed start of each identity in pending_
 * and replaces it when called again. When a start fires, it queues the task. The signal's slot
 * holds a shared target instead of this object, so either may go first.
 */
#include "tasks/backup/BackupDatabases.h"

#include "datastore/BackupDatabaseState.h"
#include "tasks/TaskQueue.h"
#include "tasks/backup/BackupDatabaseTask.h"
#include "tasks/backup/CatalogTimerSettings.h"
#include "tasks/IdentityWalk.h"
#include "utils/NotificationCenter.h"
#include "utils/SchedulingClock.h"
#include "utils/SharedTimer.h"

#include <Poco/Exception.h>
#include <Poco/Util/Timer.h>

#include <boost/make_shared.hpp>

namespace zarv::backup::tasks {

BackupDatabase::BackupDatabase(const VRIdentifier& identity) : identity_(identity) {}

void BackupDatabase::run() {
    // Set before anything can return or throw, so that a start which was cancelled or failed to
    // queue no longer counts as pending and can't block a new one.
    hasRun_ = true;
    if (isCancelled())
        return;
    // Throws while a task of the identity still exists; a later check arms again.
    TaskQueue::instance().queue(boost::make_shared<BackupDatabaseTask>(identity_));
}

void BackupDatabases::schedule() {
    const auto clock = schedulingClock();
    if (!clock->hasTimer() ||
        !clock->scheduleAtFixedRate(new BackupDatabases, clock->now(), catalogTimerSettings().checkPeriodMs))
        throw Poco::Exception("missing timer");
}

BackupDatabases::BackupDatabases() : slotTarget_(std::make_shared<SlotTarget>()) {
    slotTarget_->owner = this;
}

BackupDatabases::~BackupDatabases() {
    {
        // Waits for a slot call that is already using this object, which disconnecting alone would
        // not do.
        std::lock_guard<std::mutex> lock(slotTarget_->mutex);
        slotTarget_->owner = nullptr;
    }
    dirtyConnection_.disconnect();
}

void BackupDatabases::connectDirtySlot() {
    // Runs at every check; a second connection would arm a start twice for each signal.
    if (dirtyConnection_.connected())
        return;
    const auto center = getBackupNotificationCenter();
    if (!center)
        return; // the next check tries again
    dirtyConnection_ = center->databaseDirty.connect([target = slotTarget_](const VRIdentifier& identity) {
        // Held past the lock: should the timer stop meanwhile, its end (which
        // releases this object) then comes after the slot has let go.
        const auto timer = getTimer();
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->owner)
            target->owner->scheduleBackup(identity);
    });
}

void BackupDatabases::run() {
    if (isCancelled())
        return;
    connectDirtySlot();
    forEachIdentityUntilCancelled(this, "BackupDatabases::run", [this](const VRIdentifier& identity) {
        // A start already armed is left alone here. Otherwise a check period shorter than the
        // start delay would put the start off at every check.
        if (!isPending(identity) && data::isBackupDatabaseDirty(identity))
            scheduleBackup(identity);
    });
}

bool BackupDatabases::isPending(const VRIdentifier& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(identity);
    return found != pending_.end() && !found->second->hasRun();
}

BackupDatabase::Ptr BackupDatabases::pendingStart(const VRIdentifier& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(identity);
    return found == pending_.end() ? BackupDatabase::Ptr() : found->second;
}

void BackupDatabases::scheduleBackup(const VRIdentifier& identity) {
    // Never together with this object's mutex: the task registry has its own.
    if (isDatabaseBackupActive(identity))
        return;
    const auto clock = schedulingClock();
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates a null entry for a new identity, hence the test for null below. The entry stays
    // after its start has run, until the next one replaces it.
    BackupDatabase::Ptr& start = pending_[identity];
    if (start && !start->hasRun())
        start->cancel();
    start = new BackupDatabase(identity);
    // Timestamps count microseconds: 30000 ms becomes 30,000,000. The cast comes before the
    // multiplication so that it is done in 64 bits.
    clock->schedule(start, clock->now() + Poco::Timestamp::TimeDiff(catalogTimerSettings().startDelayMs) * 1000);
}

} // namespace zarv::backup::tasks
