/*
 * Holds what the maintenance passes share: the base of the per-identity tasks, the pause settings,
 * two catalog walks and small helpers for sending, logging and opening a session.
 * walkBackedUpFiles reads a page of files with their versions and chunks and then visits them,
 * while forEachCatalogFile reads file rows alone and leaves the rest to its visitor. Both copy the
 * pause settings once at the start. walkBackedUpFiles polls the task itself; forEachCatalogFile
 * stops for a cancel only through its visitor's answer.
 */
#include "tasks/MaintenanceTaskSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/Exceptions.h"
#include "sqliteutils/ReadSnapshot.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <mutex>

namespace zarv::backup::tasks {

namespace {

constexpr std::int32_t kFilesPerPage = 100;

// Guards pausesInUse. Readers copy what they need under the lock and work on the copy.
std::mutex pausesMutex;
MaintenancePauses pausesInUse;

} // namespace

IdentityMaintenanceTask::IdentityMaintenanceTask(const std::string& name, TaskType type, const VRIdentifier& identity)
    : Task(name, type), identity_(identity) {
    applySchedulingPolicy();
}

bool IdentityMaintenanceTask::conflictsWith(Ptr other) {
    // A null task or one of another class gives null and so no conflict. The type check then keeps
    // different kinds apart: replication and copy counting of the same identity don't conflict by
    // this test.
    const auto* that = dynamic_cast<const IdentityMaintenanceTask*>(other.get());
    return that && that->type() == type() && identity_ == that->identity_;
}

std::string poolTaskName(const std::string& creatorName, const VRIdentifier& identity) {
    return creatorName + "-" + identity.vaultringID.toString();
}

MaintenancePauses maintenancePauses() {
    std::lock_guard<std::mutex> lock(pausesMutex);
    return pausesInUse;
}

void setMaintenancePauses(const MaintenancePauses& pauses) {
    std::lock_guard<std::mutex> lock(pausesMutex);
    pausesInUse = pauses;
}

bool pauseUnlessCancelled(Task& task, long ms) {
    std::function<void()> onPause;
    {
        // The hook is copied under the lock but called after it is released. A hook that itself
        // reads or sets the pauses would otherwise lock this non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(pausesMutex);
        onPause = pausesInUse.onPause;
    }
    if (onPause)
        onPause();
    return task.waitForCancel(ms);
}

namespace {

struct WalkedFile {
    data::FileInfo file;
    WalkedVersions versions;
};

// The next page of the walk with what it works on, read in one snapshot that
// ends on return.
std::vector<WalkedFile> readWalkPage(Poco::Data::Session& session, const std::string& planGUID,
                                     const std::string& pageFailure, const WalkVersionReader& readVersions,
                                     data::FileInfo& cursor) {
    // Opened before the first query, so files, versions and chunks show the same state of the
    // catalog. As a local it also ends when a failed read throws.
    data::ReadSnapshot snapshot(session);
    data::FileInfoStore files(&session);
    data::FileInfoStore::FileInfoList page;
    if (!files.getBackedUpFilesPage(planGUID, kFilesPerPage, cursor, page))
        throw Poco::Exception(pageFailure);
    data::ChunkInfoStore chunkStore(&session);
    std::vector<WalkedFile> walked;
    walked.reserve(page.size());
    for (data::FileInfo& file : page) {
        data::StoredFileVersionStore::VersionList versions;
        // Has to run before the file is moved into the entry, since the reader looks the versions
        // up by the file's fields.
        readVersions(file, versions);
        WalkedFile& entry = walked.emplace_back();
        entry.file = std::move(file);
        entry.versions.reserve(versions.size());
        for (data::StoredFileVersion& version : versions) {
            WalkedVersion& read = entry.versions.emplace_back();
            // The chunks are looked up through the version, so this comes before the version is
            // moved away.
            if (!chunkStore.getChunks(version, read.chunks))
                throw DBErrorException(chunkStore);
            read.version = std::move(version);
        }
    }
    return walked;
}

} // namespace

bool walkBackedUpFiles(Task& task, Poco::Data::Session& session, const std::string& planGUID,
                       const std::string& pageFailure, const WalkVersionReader& readVersions,
                       const WalkFileVisitor& visit, const std::function<void()>& afterVisits) {
    const MaintenancePauses pauses = maintenancePauses();
    data::FileInfo cursor;
    for (;;) {
        if (task.state() == Task::Cancelling)
            return false;
        const std::vector<WalkedFile> page = readWalkPage(session, planGUID, pageFailure, readVersions, cursor);
        bool stopped = false;
        for (const WalkedFile& walked : page) {
            // A cancel is checked before each file, and the file is then not visited at all.
            stopped = task.state() == Task::Cancelling || !visit(walked.file, walked.versions);
            if (stopped)
                break;
        }
        // Comes before the stop is acted on, so the work done on part of a page is still recorded.
        // Replication relies on this to store the counts of versions it has already sent.
        if (afterVisits)
            afterVisits();
        if (stopped)
            return false;
        if (!page.empty() && pauses.betweenPages)
            pauses.betweenPages(task);
        // A cancel during the pause is seen at the next check.
        pauseUnlessCancelled(task, pauses.afterFilePage);
        // An empty page ends the walk, not a short one. With 250 files the pages hold 100, 100, 50
        // and 0; afterVisits and the pause run four times, betweenPages three times.
        if (page.empty())
            return true;
    }
}

CatalogWalkEnd forEachCatalogFile(Task& task, Poco::Data::Session& session,
                                  const std::function<bool(const data::FileInfo&)>& visit) {
    const MaintenancePauses pauses = maintenancePauses();
    data::FileInfoStore store(&session);
    std::int64_t cursor = 0;
    // The flag keeps betweenPages from running ahead of the first page. A catalog of three filled
    // pages calls it three times, the last time before the empty page that ends the walk.
    for (bool first = true;; first = false) {
        if (!first && pauses.betweenPages)
            pauses.betweenPages(task);
        data::FileInfoStore::FileInfoList page;
        if (!store.getFilesPage(pauses.catalogFilesPerPage, cursor, page))
            return CatalogWalkEnd::Unreadable;
        if (page.empty())
            return CatalogWalkEnd::Finished;
        // There is no cancel check in this loop, so a visitor that should stop on a cancel has to
        // poll the task and answer false.
        for (const data::FileInfo& file : page)
            if (!visit(file))
                return CatalogWalkEnd::Stopped;
    }
}

bool forEachChunkOfVersions(Task& task, const WalkedVersions& versions,
                            const std::function<void(const data::StoredFileVersion&, const data::ChunkInfo&)>& send,
                            const std::function<void(const data::StoredFileVersion&)>& versionDone) {
    for (const WalkedVersion& walked : versions) {
        // Checked between versions and not between chunks, so versionDone is never told of a
        // version that was sent in part. A cancel in the middle of a version waits for its last
        // chunk; a send that throws skips versionDone.
        if (task.state() == Task::Cancelling)
            return false;
        for (const data::ChunkInfo& chunk : walked.chunks)
            send(walked.version, chunk);
        if (versionDone)
            versionDone(walked.version);
    }
    return true;
}

void sendOrThrow(network::backup::commands::BaseCommand& command) {
    if (!command.sendRequest())
        throw Poco::Exception(command.lastError);
}

void logBetweenRules(const std::string& text) {
    const char* const rule = "=================================================";
    logTrace(rule);
    logTrace(text);
    logTrace(rule);
}

Poco::Data::Session connectedBackupSession(const VRIdentifier& identity, const std::string& closedText) {
    // An identity whose catalog file is gone has no session at all: the same
    // text as a closed one, not the framework's null-pointer message.
    std::optional<Poco::Data::Session> session = data::backupSessionIfAny(identity);
    if (!session)
        throw Poco::Exception(closedText);
    // A Poco session is a handle to a shared implementation, so the returned copy uses the same
    // connection.
    return *session;
}

} // namespace zarv::backup::tasks
