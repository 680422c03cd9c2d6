#pragma once

#include "datastore/BackupDatabaseState.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "network/BaseCommand.h"
#include "tasks/Task.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <functional>
#include <optional>
#include <string>

namespace zarv::backup::tasks {

// A maintenance task of one identity. Equal to another task of its kind and
// identity; it takes its queue lists from the scheduling policy of its type.
class IdentityMaintenanceTask : public Task {
public:
    IdentityMaintenanceTask(const std::string& name, TaskType type, const VRIdentifier& identity);

    bool conflictsWith(Ptr other) override;

    const VRIdentifier& identity() const { return identity_; }

protected:
    bool isCancelling() const { return state() == Cancelling; }

    VRIdentifier identity_;
};

// "<creator name>-<pool id>", the name of a maintenance task of the identity.
std::string poolTaskName(const std::string& creatorName, const VRIdentifier& identity);

// The pauses of the maintenance passes, in milliseconds. Tests and
// benchmarks lower them.
struct MaintenancePauses {
    long afterCopyCountFile = 100;
    long afterFilePage = 50;
    // Called before each pause, on the task's thread (tests count pauses).
    std::function<void()> onPause;
};

MaintenancePauses maintenancePauses();
void setMaintenancePauses(const MaintenancePauses& pauses);

// Waits up to ms on the task's cancel event; true when the task is cancelled.
bool pauseUnlessCancelled(Task& task, long ms);

// Walks the plan's backed-up files in pages of 100, pausing after each page.
// visit answers false to stop at once (the task is cancelling). True when an
// empty page ended the walk, false when it was stopped. A page that cannot
// be read throws pageFailure.
bool walkBackedUpFiles(Task& task, Poco::Data::Session& session, const std::string& planGUID,
                       const std::string& pageFailure, const std::function<bool(const data::FileInfo&)>& visit);

// Reads the chunks of each version in turn and hands every chunk to send,
// then the version to versionDone. False as soon as the task is cancelling
// (checked before each version); a failed chunk read throws the store's error.
bool forEachChunkOfVersions(Task& task, Poco::Data::Session& session,
                            const data::StoredFileVersionStore::VersionList& versions,
                            const std::function<void(const data::StoredFileVersion&, const data::ChunkInfo&)>& send,
                            const std::function<void(const data::StoredFileVersion&)>& versionDone = {});

// Sends the command; a failure throws its last error.
void sendOrThrow(network::backup::commands::BaseCommand& command);

// Logs the text between two rules of "=", as the passes end.
void logBetweenRules(const std::string& text);

// The identity's catalog session; throws closedText when it is not connected.
Poco::Data::Session connectedBackupSession(const VRIdentifier& identity, const std::string& closedText);
using data::backupSessionIfAny;

} // namespace zarv::backup::tasks
