#pragma once

#include "datastore/BackupDatabaseState.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "network/BaseCommand.h"
#include "tasks/Task.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The pauses of the maintenance passes, in milliseconds, and the pages of
// their catalog walks. Tests and benchmarks lower them.
struct MaintenancePauses {
    long afterCopyCountFile = 100;
    long afterFilePage = 50;
    // Rows of a page of forEachCatalogFile.
    std::int32_t catalogFilesPerPage = 100;
    // Called before each pause, on the task's thread (tests count pauses).
    std::function<void()> onPause;
    // Called on the walking task's thread between two pages of a walk, with
    // nothing of the catalog held (tests hold walks here).
    std::function<void(Task&)> betweenPages;
};

MaintenancePauses maintenancePauses();
void setMaintenancePauses(const MaintenancePauses& pauses);

// Waits up to ms on the task's cancel event; true when the task is cancelled.
bool pauseUnlessCancelled(Task& task, long ms);

// A version a walk works on, with its chunks by ordinal.
struct WalkedVersion {
    data::StoredFileVersion version;
    data::ChunkInfoStore::ChunkList chunks;
};
using WalkedVersions = std::vector<WalkedVersion>;

// Reads the versions of the file that the walk works on; a failed read throws
// the store's error. It runs in the page's read snapshot: reads only.
using WalkVersionReader =
    std::function<void(const data::FileInfo&, data::StoredFileVersionStore::VersionList&)>;
// Works on one file with its versions (sends and writes: no transaction is
// open); false stops the walk at once (the task is cancelling).
using WalkFileVisitor = std::function<bool(const data::FileInfo&, const WalkedVersions&)>;

// Walks the plan's backed-up files in pages of 100, pausing after each page.
// Each page's files, their versions and the versions' chunks are read in one
// read snapshot, ended before the first file is visited. afterVisits, when
// given, runs once the page's files were visited, also when a visit stopped
// the walk (not when one threw). True when an empty page ended the walk,
// false when it was stopped. A page that cannot be read throws pageFailure.
bool walkBackedUpFiles(Task& task, Poco::Data::Session& session, const std::string& planGUID,
                       const std::string& pageFailure, const WalkVersionReader& readVersions,
                       const WalkFileVisitor& visit, const std::function<void()>& afterVisits = {});

// How a walk of forEachCatalogFile ended.
enum class CatalogWalkEnd { Finished, Stopped, Unreadable };

// Hands every plain file (type 1) of the catalog to visit, in the table's
// stored order, reading a page of them at a time: no more than a page is
// held, and nothing of the catalog while a file is visited. A row replaced
// during the walk may be handed again at its new place; a row deleted before
// its page is read is not handed. Between two pages it calls the pauses'
// betweenPages. visit answers false to stop the walk; a page that cannot be
// read ends it as Unreadable.
CatalogWalkEnd forEachCatalogFile(Task& task, Poco::Data::Session& session,
                                  const std::function<bool(const data::FileInfo&)>& visit);

// Hands every chunk of each version in turn to send, then the version to
// versionDone. False as soon as the task is cancelling (checked before each
// version).
bool forEachChunkOfVersions(Task& task, const WalkedVersions& versions,
                            const std::function<void(const data::StoredFileVersion&, const data::ChunkInfo&)>& send,
                            const std::function<void(const data::StoredFileVersion&)>& versionDone = {});

// Sends the command; a failure throws its last error.
void sendOrThrow(network::backup::commands::BaseCommand& command);

// Logs the text between two rules of "=", as the passes end.
void logBetweenRules(const std::string& text);

// The identity's catalog session; throws closedText when it is not connected
// or the identity has no catalog.
Poco::Data::Session connectedBackupSession(const VRIdentifier& identity, const std::string& closedText);
using data::backupSessionIfAny;

} // namespace zarv::backup::tasks
