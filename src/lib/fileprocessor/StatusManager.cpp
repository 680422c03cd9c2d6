/*
 * Answers status requests by long polling: a request waits until something has changed since the
 * version its client holds, then receives the current picture. Signals from the notification
 * centre reach the handlers at the end, which store the new state under stateLock_, raise version_
 * through finishChange and wake the waiting requests. getStatus builds the answer from that state,
 * adding events and alerts from each identity's catalog. Locks are taken in one order: initLock_,
 * then stateLock_, then the small cache locks.
 */
#include "fileprocessor/StatusManager.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/LocalDateTime.h>
#include <boost/bind/bind.hpp>

#include <algorithm>
#include <exception>

namespace zarv::backup {

namespace {

// The alerts a request without a session receives; only storage-side alerts
// carry this type, so no user's own alerts reach such a request.
constexpr int kAlertTypeForEveryone = 4;

// A copy of the pool's status as the identity's user may see it: another
// user's private nodes are hidden, and so is a machine left without nodes.
storage::VaultringStatus visibleTo(const storage::VaultringStatus& pool, const VRIdentifier& identity) {
    storage::VaultringStatus copy = pool;
    for (storage::MachineStatus& machine : copy.machines) {
        auto& nodes = machine.storageNodes;
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [&](const storage::StorageNodeStatus& node) {
                                       return node.isPrivate && node.owner != identity.userID;
                                   }),
                    nodes.end());
    }
    // This also drops a machine that had no storage nodes to begin with, not only one whose nodes
    // were all hidden.
    copy.machines.erase(std::remove_if(copy.machines.begin(), copy.machines.end(),
                                       [](const storage::MachineStatus& m) { return m.storageNodes.empty(); }),
                        copy.machines.end());
    return copy;
}

void appendStorageAlerts(const storage::VaultringStatus& pool, std::vector<data::AlertEntry>& alerts) {
    for (const data::StorageAlertEntry& alert : pool.alerts)
        alerts.emplace_back(alert);
}

// Appends catalog rows, each marked with the identity's pool.
template <class Entry>
void appendForPool(std::vector<Entry>& read, const VRIdentifier& identity, std::vector<Entry>& out) {
    // The rows are moved out, so the list read is used up afterwards. The pool is set here because
    // one answer can mix rows from several identities.
    for (Entry& entry : read) {
        entry.vaultringID = identity.vaultringID;
        out.push_back(std::move(entry));
    }
}

} // namespace

StatusManager::StatusManager(std::chrono::milliseconds pollLimit) : pollLimit_(pollLimit) {}

StatusManager::~StatusManager() = default;

// Needs the object to be held by a boost::shared_ptr already, as shared_from_this requires. Call
// it once: a second call would connect every handler again, and each signal would then be handled
// twice.
void StatusManager::start() {
    if (const auto centre = getBackupNotificationCenter()) {
        using boost::placeholders::_1;
        using boost::placeholders::_2;
        const boost::shared_ptr<StatusManager> self = shared_from_this();
        auto& c = *centre;
        using PlanModified = decltype(c.backupPlanModified)::slot_type;
        using StorageChanged = decltype(c.storageStatusChanged)::slot_type;
        using PoolChanged = decltype(c.vaultringStatusChanged)::slot_type;
        using BackupChanged = decltype(c.backupJobStatusChanged)::slot_type;
        using RestoreChanged = decltype(c.restoreJobStatusChanged)::slot_type;
        using PlanSignal = decltype(c.backupPlanCreated)::slot_type;
        using Plain = decltype(c.eventLogChanged)::slot_type;
        // The slots bind the plain pointer, and track() watches the owner: a slot is dropped once
        // the manager is gone, and the manager is kept alive while one of its slots runs. The
        // connections therefore do not prolong its life.
        c.backupPlanModified.connect(PlanModified(&StatusManager::backupPlanModified, this, _1, _2).track(self));
        c.storageStatusChanged.connect(StorageChanged(&StatusManager::storageStatusChanged, this, _1).track(self));
        c.vaultringStatusChanged.connect(PoolChanged(&StatusManager::vaultringStatusChanged, this, _1).track(self));
        c.backupJobStatusChanged.connect(
            BackupChanged(&StatusManager::backupJobStatusChanged, this, _1, _2).track(self));
        c.restoreJobStatusChanged.connect(
            RestoreChanged(&StatusManager::restoreJobStatusChanged, this, _1, _2).track(self));
        c.backupPlanRunCompleted.connect(
            PlanSignal(&StatusManager::backupPlanRunCompleted, this, _1, _2).track(self));
        c.backupPlanCreated.connect(PlanSignal(&StatusManager::backupPlanCreated, this, _1, _2).track(self));
        c.backupPlanDeleted.connect(PlanSignal(&StatusManager::backupPlanDeleted, this, _1, _2).track(self));
        c.eventLogChanged.connect(Plain(&StatusManager::eventLogChanged, this).track(self));
        c.alertsChanged.connect(Plain(&StatusManager::alertsChanged, this).track(self));
    }
    {
        StateWriteLock lock(stateLock_);
        running_ = true;
    }
    poller_.start();
}

void StatusManager::stop() {
    {
        // Set under the lock, so a request between its check and its wait cannot miss the wake-up.
        StateWriteLock lock(stateLock_);
        stopped_ = true;
        running_ = false;
    }
    // Each waiting request wakes, sees stopped_ and returns its client's own version with the
    // document untouched.
    changed_.notify_all();
    poller_.stop();
}

bool StatusManager::isRunning() const {
    StateReadLock lock(stateLock_);
    return running_;
}

std::uint32_t StatusManager::currentVersion() const {
    StateReadLock lock(stateLock_);
    return version_;
}

// Returns the version the document was built at, or clientVersion with nothing filled in when the
// poll limit passes or the manager is stopped. The client sends the returned number with its next
// request.
std::uint32_t StatusManager::getStatus(std::uint32_t clientVersion, const std::list<VRIdentifier>& identities,
                                       StatusDocument& document) {
    // Done before the read lock is taken, because a first load takes stateLock_ for writing and
    // would otherwise block on this thread's own lock.
    for (const VRIdentifier& identity : identities)
        ensureInitialized(identity);
    // Fixed once for the whole request, so wake-ups without a new version do not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + pollLimit_;
    StateReadLock lock(stateLock_);
    // Tests for a different version, not a lower one: a client that holds 900 from an earlier run
    // of the program while version_ is 5 is answered at once.
    while (clientVersion == version_) {
        if (stopped_)
            return clientVersion;
        // The version is compared again after a timeout, so a change that arrives just as the
        // limit passes is still delivered.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && clientVersion == version_)
            return clientVersion;
    }
    if (identities.empty())
        buildStatus(document);
    else
        buildStatus(clientVersion, identities, document);
    // Read under the same lock as the build, so no change can fall between the document and its
    // number.
    return version_;
}

void StatusManager::buildStatus(std::uint32_t clientVersion, const std::list<VRIdentifier>& identities,
                                StatusDocument& document) {
    // Filled apart from the caller's document and moved over at the end, so an exception on the
    // way leaves that document as it was.
    StatusDocument built;
    std::set<VaultRingID> pools;
    for (const VRIdentifier& identity : identities)
        pools.insert(identity.vaultringID);
    // Handlers record version_ before finishChange raises it. A pool changed while version_ is 7
    // is recorded at 7 and announced as 8: a client holding 7 does not have it yet, since 7 < 7 is
    // false, while a client holding 8 does.
    for (const auto& [pool, poolVersion] : poolVersions_) {
        if (pools.count(pool) && poolVersion < clientVersion)
            built.otherVaultrings.push_back(pool);
    }

    // The pool is copied for each identity, since two users of one pool may see different nodes.
    for (const VRIdentifier& identity : identities) {
        const auto pool = poolStatus_.find(identity.vaultringID);
        if (pool != poolStatus_.end()) {
            built.vaultrings.push_back(visibleTo(pool->second, identity));
            appendStorageAlerts(pool->second, built.alerts);
        }
        if (const auto records = backupRecords_.find(identity); records != backupRecords_.end()) {
            for (const auto& [plan, record] : records->second)
                built.backupJobs.push_back(record);
        }
        if (const auto records = restoreRecords_.find(identity); records != restoreRecords_.end()) {
            for (const auto& [restore, record] : records->second)
                built.restoreJobs.push_back(record);
        }
        addCatalogPart(identity, built);
    }

    for (const VRIdentifier& identity : identities) {
        const auto versions = planVersions_.find(identity);
        if (versions == planVersions_.end())
            continue;
        for (const auto& [plan, planVersion] : versions->second) {
            // The counterpart of the pool test above: a plan recorded at 7 is listed for a client
            // holding 7 or less, and no longer for one holding 8.
            if (planVersion >= clientVersion)
                built.backupPlans.push_back(plan);
        }
    }
    // Comes after the job records are gathered, because it fills in their start times and adds
    // entries for the plans that have none.
    addNextStarts(identities, built.backupJobs);
    document = std::move(built);
}

// Adds the identity's events and alerts and takes out the storage alerts it has dismissed. Each
// successful reading is kept in catalogParts_, so a catalog that cannot be read for a moment does
// not make entries vanish from the client's view.
void StatusManager::addCatalogPart(const VRIdentifier& identity, StatusDocument& document) {
    const auto sameAlert = [](const data::AlertEntry& a, const data::AlertEntry& b) {
        return a.fromStorage == b.fromStorage && a.vaultringID == b.vaultringID && a.id == b.id && a.date == b.date;
    };
    CatalogPart part;
    try {
        // One session serves the identity's three reads.
        Poco::Data::Session session = data::getBackupSession(identity);
        readEvents(session, identity, part.events);
        // The dismissed alerts are found as the difference between the list and its filtered copy.
        // Keeping the dismissed ones, not the remaining ones, lets an old reading be applied to a
        // newer list of storage alerts.
        std::vector<data::AlertEntry> kept = document.alerts;
        removeDismissed(session, kept);
        for (const data::AlertEntry& alert : document.alerts) {
            if (std::none_of(kept.begin(), kept.end(), [&](const data::AlertEntry& k) { return sameAlert(k, alert); }))
                part.dismissed.push_back(alert);
        }
        readAlerts(session, identity, part.alerts);
        // Requests hold stateLock_ only for reading and can build at the same time, so this map
        // has a lock of its own.
        std::lock_guard<std::mutex> lock(catalogPartsLock_);
        catalogParts_[identity] = part;
    } catch (const Poco::Exception& fault) {
        logTrace("StatusManager: catalog not read, its last reading stands - " + fault.displayText());
        std::lock_guard<std::mutex> lock(catalogPartsLock_);
        // Replaces whatever was read before the failure, so the answer never mixes two readings.
        // An identity that was never read gets an empty part here.
        part = catalogParts_[identity];
    }
    document.events.insert(document.events.end(), part.events.begin(), part.events.end());
    std::erase_if(document.alerts, [&](const data::AlertEntry& alert) {
        return std::any_of(part.dismissed.begin(), part.dismissed.end(),
                           [&](const data::AlertEntry& dismissed) { return sameAlert(dismissed, alert); });
    });
    document.alerts.insert(document.alerts.end(), part.alerts.begin(), part.alerts.end());
}

void StatusManager::addNextStarts(const std::list<VRIdentifier>& identities,
                                  std::vector<BackupJobStatus>& backupJobs) {
    // Taken before entries are added below, so it names only the plans that have a real job
    // record.
    std::set<std::string> withRecord;
    for (const BackupJobStatus& record : backupJobs)
        withRecord.insert(record.backupPlanGUID);
    for (const VRIdentifier& identity : identities) {
        const auto schedules = planSchedules_.find(identity);
        if (schedules == planSchedules_.end())
            continue;
        for (const auto& [plan, entries] : schedules->second) {
            Poco::DateTime next;
            const bool hasNext = nextStart(identity, plan, entries, next);
            // A plan that has a schedule but has not reported a job yet still appears, as a
            // scheduled job. Its start time is set only when the schedule yields one.
            if (!withRecord.count(plan)) {
                BackupJobStatus scheduled;
                scheduled.vaultringGUID = identity.vaultringID;
                scheduled.backupPlanGUID = plan;
                scheduled.status = kJobScheduled;
                if (hasNext)
                    scheduled.nextStartTime = next;
                backupJobs.push_back(scheduled);
                continue;
            }
            if (!hasNext)
                continue;
            for (BackupJobStatus& record : backupJobs) {
                if (record.backupPlanGUID == plan)
                    record.nextStartTime = next;
            }
        }
    }
}

// Returns the plan's next start in UTC, computed only when nothing is cached or the cached time
// has come. next has a meaning only when the result is true.
bool StatusManager::nextStart(const VRIdentifier& identity, const std::string& backupPlanGUID,
                              const std::vector<data::ScheduleEntry>& entries, Poco::DateTime& next) {
    std::lock_guard<std::mutex> lock(nextStartsLock_);
    auto [kept, isNew] = nextStarts_.try_emplace({identity, backupPlanGUID});
    NextStart& cached = kept->second;
    // With 02:00 cached, a request at 01:59 reuses it and one at 02:00 computes the next. A
    // schedule without a next run is cached too, and stays so until forgetNextStart drops it.
    if (isNew || (cached.hasNext && Poco::Timestamp() >= cached.utc.timestamp())) {
        Poco::LocalDateTime local;
        cached.hasNext = data::computeNextRunTime(entries, local);
        if (cached.hasNext)
            cached.utc = local.utc();
    }
    next = cached.utc;
    return cached.hasNext;
}

// Called with stateLock_ held for writing, together with the change to planSchedules_. No request
// can then compute a start from the old entries and cache it after the erase.
void StatusManager::forgetNextStart(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    std::lock_guard<std::mutex> lock(nextStartsLock_);
    nextStarts_.erase({identity, backupPlanGUID});
}

// The answer to a request that names no identity: storage alerts of all pools and the alerts of
// every registered identity, cut down to the one type meant for everyone. Jobs, plans, pools and
// events stay empty.
void StatusManager::buildStatus(StatusDocument& document) {
    std::vector<data::AlertEntry> alerts;
    for (const auto& [pool, status] : poolStatus_)
        appendStorageAlerts(status, alerts);
    try {
        std::list<VRIdentifier> registered;
        data::VRIdentifierRegistry* registry = data::VRIdentifierRegistry::instance();
        if (!registry || !registry->getIdentifiers(registered))
            return;
        for (const VRIdentifier& identity : registered) {
            // A storage alert that any one registered identity has dismissed is therefore left out
            // for all requests of this kind.
            removeDismissedAlerts(alerts, identity);
            addAlertsForVR(alerts, identity);
        }
    } catch (const std::exception&) {
        return; // the gathered alerts are dropped
    }
    alerts.erase(std::remove_if(alerts.begin(), alerts.end(),
                                [](const data::AlertEntry& a) { return a.type != kAlertTypeForEveryone; }),
                 alerts.end());
    document.alerts = std::move(alerts);
}

// Loads an identity's schedules on first use. initLock_ is held throughout, so requests arriving
// together load them once. An identity whose catalog has no connection is not marked, and the next
// call tries again.
void StatusManager::ensureInitialized(const VRIdentifier& identity) {
    std::lock_guard<std::mutex> init(initLock_);
    if (initialized_.count(identity))
        return;
    Poco::Data::Session session = data::getBackupSession(identity);
    Schedules schedules;
    if (!readScheduledPlans(session, schedules)) {
        logTrace("StatusManager::ensureInitialized no session");
        return;
    }
    {
        // The catalog was read before this lock is taken, so other requests are held up only while
        // the entries are moved in.
        StateWriteLock lock(stateLock_);
        for (auto& [plan, entries] : schedules)
            planSchedules_[identity][plan] = std::move(entries);
    }
    initialized_.insert(identity);
}

bool StatusManager::readScheduledPlans(Poco::Data::Session& session, Schedules& schedules) {
    if (!session.isConnected())
        return false;
    std::vector<data::BackupPlan> plans;
    data::BackupPlanStore(&session).getBackupPlans(plans);
    data::ScheduleEntryStore store(&session);
    for (const data::BackupPlan& plan : plans) {
        std::vector<data::ScheduleEntry> entries;
        // Plans without entries are left out: a plan missing from planSchedules_ is one without a
        // schedule, and updateBackupPlanSchedule keeps to the same rule by erasing.
        if (store.getScheduleEntries(plan.backupPlanGUID, entries) && !entries.empty())
            schedules[plan.backupPlanGUID] = std::move(entries);
    }
    return true;
}

void StatusManager::updateBackupPlanSchedule(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    // Must come before the lock below, since it takes initLock_ itself and a std::mutex cannot be
    // locked twice by one thread.
    ensureInitialized(identity);
    // Kept until the change is recorded, so two reloads of one plan cannot overtake each other.
    std::lock_guard<std::mutex> init(initLock_);
    Poco::Data::Session session = data::getBackupSession(identity);
    std::vector<data::ScheduleEntry> entries;
    if (!session.isConnected())
        logTrace("StatusManager::updateBackupPlanSchedule no session");
    else
        data::ScheduleEntryStore(&session).getScheduleEntries(backupPlanGUID, entries);

    StateWriteLock lock(stateLock_);
    // Recorded before finishChange raises the version, as buildStatus expects when it compares
    // versions with >=.
    planVersions_[identity][backupPlanGUID] = version_;
    forgetNextStart(identity, backupPlanGUID);
    if (entries.empty())
        planSchedules_[identity].erase(backupPlanGUID);
    else
        planSchedules_[identity][backupPlanGUID] = std::move(entries);
    finishChange(lock);
}

void StatusManager::addAlertsForVR(std::vector<data::AlertEntry>& alerts, const VRIdentifier& identity) {
    Poco::Data::Session session = data::getBackupSession(identity);
    readAlerts(session, identity, alerts);
}

// Adds to the list without clearing it, and leaves it unchanged when there is no connection or the
// read fails. The caller supplies the session, so several reads can share one.
void StatusManager::readAlerts(Poco::Data::Session& session, const VRIdentifier& identity,
                               std::vector<data::AlertEntry>& alerts) {
    if (!session.isConnected()) {
        logTrace("StatusManager::addAlertsForVR no session");
        return;
    }
    std::vector<data::AlertEntry> read;
    if (data::BackupAlertStore(&session).getAlerts(read))
        appendForPool(read, identity, alerts);
}

void StatusManager::removeDismissedAlerts(std::vector<data::AlertEntry>& alerts, const VRIdentifier& identity) {
    Poco::Data::Session session = data::getBackupSession(identity);
    removeDismissed(session, alerts);
}

void StatusManager::removeDismissed(Poco::Data::Session& session, std::vector<data::AlertEntry>& alerts) {
    if (!session.isConnected()) {
        logTrace("StatusManager::removeDismissedAlerts no session");
        return;
    }
    data::BackupAlertStore store(&session);
    // Only storage alerts are looked up, so an identity's own alerts pass through without a query.
    alerts.erase(std::remove_if(alerts.begin(), alerts.end(),
                                [&](const data::AlertEntry& a) { return a.fromStorage && store.isAlertDismissed(a); }),
                 alerts.end());
}

void StatusManager::addEventsForVR(std::vector<data::EventLogEntry>& events, const VRIdentifier& identity) {
    Poco::Data::Session session = data::getBackupSession(identity);
    readEvents(session, identity, events);
}

void StatusManager::readEvents(Poco::Data::Session& session, const VRIdentifier& identity,
                               std::vector<data::EventLogEntry>& events) {
    if (!session.isConnected()) {
        logTrace("StatusManager::addEventsForVR no session");
        return;
    }
    std::vector<data::EventLogEntry> read;
    if (data::EventLogStore(&session).getRecentEvents(read))
        appendForPool(read, identity, events);
}

// Ends every change: the caller holds the write lock and has stored its data. The lock is released
// here, so the caller must not touch the shared state afterwards, and woken requests do not run
// straight into a held lock. All waiters are woken, as each compares the version with its own
// client's.
void StatusManager::finishChange(StateWriteLock& lock) {
    ++version_;
    lock.unlock();
    changed_.notify_all();
}

void StatusManager::backupJobStatusChanged(const VRIdentifier& identity, const BackupJobStatus& status) {
    StateWriteLock lock(stateLock_);
    auto [kept, isNew] = backupRecords_[identity].try_emplace(status.backupPlanGUID);
    if (isNew) {
        // A cancelled report carries only its plan and status: the rest comes from the key.
        kept->second.backupPlanGUID = status.backupPlanGUID;
        kept->second.vaultringGUID = identity.vaultringID;
    }
    // Merged into the plan's one record, because a report may carry only some of the fields.
    kept->second.merge(status);
    finishChange(lock);
}

void StatusManager::restoreJobStatusChanged(const VRIdentifier& identity, const RestoreJobStatus& status) {
    StateWriteLock lock(stateLock_);
    // Unlike a backup report, this replaces the record whole. Records are kept by restore id, so
    // several restores of one identity stand side by side.
    restoreRecords_[identity][status.restoreGUID] = status;
    finishChange(lock);
}

void StatusManager::storageStatusChanged(const storage::Status& status) {
    logTrace("StatusManager::storageStatusChanged()");
    StateWriteLock lock(stateLock_);
    // All pools of the report share one version step, so waiting requests are woken once. Pools
    // missing from the report keep their last status.
    for (const storage::VaultringStatus& pool : status.vaultrings) {
        poolVersions_[pool.vaultringGUID] = version_;
        poolStatus_[pool.vaultringGUID] = pool;
    }
    finishChange(lock);
}

void StatusManager::vaultringStatusChanged(const storage::VaultringStatus& status) {
    logTrace("StatusManager::vaultringStatusChanged(" + status.vaultringGUID.toString() + ") status changed");
    StateWriteLock lock(stateLock_);
    poolVersions_[status.vaultringGUID] = version_;
    poolStatus_[status.vaultringGUID] = status;
    finishChange(lock);
}

void StatusManager::backupPlanCreated(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    logTrace("StatusManager::backupPlanCreated(" + identity.vaultringID.toString() + ", " + backupPlanGUID + ")");
    recordPlanChange(identity, backupPlanGUID);
}

void StatusManager::backupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan) {
    recordPlanChange(identity, plan.backupPlanGUID);
}

// The reload also drops the cached next start, so it is computed afresh after the run, and the
// plan is listed as changed in the next answer.
void StatusManager::backupPlanRunCompleted(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    recordPlanChange(identity, backupPlanGUID);
}

void StatusManager::recordPlanChange(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    ensureInitialized(identity);
    updateBackupPlanSchedule(identity, backupPlanGUID);
}

void StatusManager::backupPlanDeleted(const VRIdentifier& identity, const std::string& backupPlanGUID) {
    ensureInitialized(identity);
    StateWriteLock lock(stateLock_);
    // The version entry outlives the plan, so clients still learn that this id changed, while its
    // schedule, cached start and job record go.
    planVersions_[identity][backupPlanGUID] = version_;
    planSchedules_[identity].erase(backupPlanGUID);
    forgetNextStart(identity, backupPlanGUID);
    backupRecords_[identity].erase(backupPlanGUID);
    finishChange(lock);
}

// Nothing is stored here. Raising the version is enough, because each answer reads the events from
// the catalog again.
void StatusManager::eventLogChanged() {
    StateWriteLock lock(stateLock_);
    finishChange(lock);
}

void StatusManager::alertsChanged() {
    StateWriteLock lock(stateLock_);
    finishChange(lock);
}

} // namespace zarv::backup
