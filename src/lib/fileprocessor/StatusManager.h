#pragma once

#include "datastore/ScheduleEntryStore.h"
#include "fileprocessor/StatusDocument.h"
#include "fileprocessor/StorageStatusClient.h"

#include <Poco/Data/Session.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zarv::data {
class BackupPlan;
}

namespace zarv::backup {

// Collects the live status the user interface shows: the storage service's
// pool status, the latest job records, the next start of scheduled plans and
// which plans changed. Every recorded change raises one version number; a
// status request waits (long poll) until the version differs from the one its
// client has. Events and alerts are read from the catalogs per document.
//
// Locks: the initialisation lock is always taken before the state lock, never
// the other way round, and no catalog is read under the exclusive state lock.
// Held by a shared pointer so that its notification slots can be tracked by
// its lifetime.
class StatusManager : public boost::enable_shared_from_this<StatusManager> {
public:
    // How long a request whose version is current waits for a change.
    explicit StatusManager(std::chrono::milliseconds pollLimit = std::chrono::seconds(10));
    ~StatusManager();
    StatusManager(const StatusManager&) = delete;
    StatusManager& operator=(const StatusManager&) = delete;

    // Connects the slots to the backup notification centre (when there is
    // one), then starts the storage status poller.
    void start();
    // Wakes every waiting request (a current one returns its own version from
    // now on), then stops the poller and waits for it.
    void stop();
    bool isRunning() const;
    std::uint32_t currentVersion() const;

    // The long poll. Returns clientVersion, with document untouched, when
    // nothing changed within the poll limit or the manager is stopping;
    // otherwise fills document (only type 4 alerts when identities is empty)
    // and returns its version. Throws Poco::NullPointerException for an
    // identity without a catalog.
    std::uint32_t getStatus(std::uint32_t clientVersion, const std::list<VRIdentifier>& identities,
                            StatusDocument& document);

    // Loads the identity's plan schedules on its first touch; an identity
    // whose catalog is not connected is tried again on the next touch.
    void ensureInitialized(const VRIdentifier& identity);
    // Reloads one plan's schedule, marks the plan changed and raises the version.
    void updateBackupPlanSchedule(const VRIdentifier& identity, const std::string& backupPlanGUID);
    void addAlertsForVR(std::vector<data::AlertEntry>& alerts, const VRIdentifier& identity);
    void removeDismissedAlerts(std::vector<data::AlertEntry>& alerts, const VRIdentifier& identity);
    void addEventsForVR(std::vector<data::EventLogEntry>& events, const VRIdentifier& identity);

    // Slots.
    void backupJobStatusChanged(const VRIdentifier& identity, const BackupJobStatus& status);
    void restoreJobStatusChanged(const VRIdentifier& identity, const RestoreJobStatus& status);
    void storageStatusChanged(const storage::Status& status);
    void vaultringStatusChanged(const storage::VaultringStatus& status);
    void backupPlanCreated(const VRIdentifier& identity, const std::string& backupPlanGUID);
    void backupPlanModified(const VRIdentifier& identity, const data::BackupPlan& plan);
    void backupPlanRunCompleted(const VRIdentifier& identity, const std::string& backupPlanGUID);
    void backupPlanDeleted(const VRIdentifier& identity, const std::string& backupPlanGUID);
    void eventLogChanged();
    void alertsChanged();

private:
    using StateReadLock = std::shared_lock<std::shared_mutex>;
    using StateWriteLock = std::unique_lock<std::shared_mutex>;
    using Schedules = std::map<std::string, std::vector<data::ScheduleEntry>>;

    // Both forms run under the shared state lock.
    void buildStatus(std::uint32_t clientVersion, const std::list<VRIdentifier>& identities, StatusDocument& document);
    void buildStatus(StatusDocument& document);
    void addNextStarts(const std::list<VRIdentifier>& identities, std::vector<BackupJobStatus>& backupJobs);
    // The plan's next start in UTC; false when its entries give none. Kept
    // until it has passed or the schedule changes: the time zone files are
    // read for every local time computed.
    bool nextStart(const VRIdentifier& identity, const std::string& backupPlanGUID,
                   const std::vector<data::ScheduleEntry>& entries, Poco::DateTime& next);
    void forgetNextStart(const VRIdentifier& identity, const std::string& backupPlanGUID);
    // The catalog reads of one identity on a session; a session that is not
    // connected reads nothing (the last three log their "no session" line).
    static bool readScheduledPlans(Poco::Data::Session& session, Schedules& schedules);
    static void readAlerts(Poco::Data::Session& session, const VRIdentifier& identity,
                           std::vector<data::AlertEntry>& alerts);
    static void removeDismissed(Poco::Data::Session& session, std::vector<data::AlertEntry>& alerts);
    static void readEvents(Poco::Data::Session& session, const VRIdentifier& identity,
                           std::vector<data::EventLogEntry>& events);
    // The identity's part of a document read from its catalog: its events,
    // its own alerts, and which of the storage alerts gathered so far it
    // dismissed. When the catalog cannot be read (a full disk: opening a
    // connection must rebuild the catalog's shared-memory index), the part
    // last read stands in, and is logged.
    struct CatalogPart {
        std::vector<data::EventLogEntry> events;
        std::vector<data::AlertEntry> alerts;
        std::vector<data::AlertEntry> dismissed;
    };
    void addCatalogPart(const VRIdentifier& identity, StatusDocument& document);
    // Ends a change made under the exclusive lock: raises the version, gives
    // the lock up and wakes every waiting request.
    void finishChange(StateWriteLock& lock);
    void recordPlanChange(const VRIdentifier& identity, const std::string& backupPlanGUID);

    const std::chrono::milliseconds pollLimit_;
    bool stopped_ = false;
    bool running_ = false;
    std::condition_variable_any changed_;
    mutable std::shared_mutex stateLock_;
    std::uint32_t version_ = 1;
    StorageStatusClient poller_;
    std::map<VaultRingID, storage::VaultringStatus> poolStatus_;
    std::map<VRIdentifier, std::map<std::string, BackupJobStatus>> backupRecords_;
    std::map<VRIdentifier, std::map<std::string, RestoreJobStatus>> restoreRecords_;
    std::map<VRIdentifier, std::map<std::string, std::uint32_t>> planVersions_;
    std::map<VaultRingID, std::uint32_t> poolVersions_;
    std::map<VRIdentifier, Schedules> planSchedules_;
    std::mutex initLock_;
    std::set<VRIdentifier> initialized_;

    struct NextStart {
        bool hasNext = false;
        Poco::DateTime utc;
    };
    std::mutex catalogPartsLock_; // taken by builds under the shared state lock, around no catalog read
    std::map<VRIdentifier, CatalogPart> catalogParts_;
    std::mutex nextStartsLock_; // taken last, by builds under the shared state lock
    std::map<std::pair<VRIdentifier, std::string>, NextStart> nextStarts_;
};

} // namespace zarv::backup
