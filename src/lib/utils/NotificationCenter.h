#pragma once

#include "utils/Identifiers.h"
#include "utils/NotificationSubsystemBase.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <string>

namespace zarv {

namespace data {
class BackupPlan;
class FileInfo;
} // namespace data

namespace storage {
class Status;
class VaultringStatus;
} // namespace storage

namespace backup {

class BackupJobStatus;
class RestoreJobStatus;

// The one broadcast channel between the agent's subsystems. Slots run
// synchronously on the emitting thread, in connection order; each signal
// guards its connection list with its own mutex. Emitters and receivers fetch
// the centre per use with getBackupNotificationCenter.
class NotificationCenter : private boost::noncopyable {
public:
    template <class Signature>
    using Signal = boost::signals2::signal<Signature>;

    Signal<void(const VRIdentifier&, const data::BackupPlan&)> backupPlanModified;
    Signal<void(const VRIdentifier&, const std::string& planGUID)> backupPlanRunCompleted;
    Signal<void(const VRIdentifier&, const std::string& planGUID)> backupPlanDeleted;
    Signal<void(const VRIdentifier&, const std::string& planGUID)> backupPlanCreated;
    Signal<void(const VRIdentifier&)> vaultringAdded;
    Signal<void(const VRIdentifier&)> vaultringRemoved;
    Signal<void(const storage::Status&)> storageStatusChanged;
    Signal<void(const storage::VaultringStatus&)> vaultringStatusChanged;
    Signal<void(const VRIdentifier&, const BackupJobStatus&)> backupJobStatusChanged;
    Signal<void(const VRIdentifier&, const RestoreJobStatus&)> restoreJobStatusChanged;
    Signal<void()> eventLogChanged;
    Signal<void()> alertsChanged;
    Signal<void(const VRIdentifier&)> databaseDirty;
    Signal<void(const VRIdentifier&, const data::FileInfo&)> fileVersionStored;
};

// Owns the backup notification centre from its initialize to its uninitialize.
class NotificationSubsystem : public NotificationSubsystemBase<NotificationCenter> {
public:
    ~NotificationSubsystem() override;
};

} // namespace backup

// The backup centre of the running application's notification subsystem;
// empty when there is no application, no such subsystem, or no centre yet.
boost::shared_ptr<backup::NotificationCenter> getBackupNotificationCenter();

} // namespace zarv
