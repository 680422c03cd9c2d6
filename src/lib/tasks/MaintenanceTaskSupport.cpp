#include "tasks/MaintenanceTaskSupport.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/Exceptions.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <mutex>

namespace zarv::backup::tasks {

namespace {

constexpr std::int32_t kFilesPerPage = 100;

std::mutex pausesMutex;
MaintenancePauses pausesInUse;

} // namespace

IdentityMaintenanceTask::IdentityMaintenanceTask(const std::string& name, TaskType type, const VRIdentifier& identity)
    : Task(name, type), identity_(identity) {
    applySchedulingPolicy();
}

bool IdentityMaintenanceTask::conflictsWith(Ptr other) {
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
        std::lock_guard<std::mutex> lock(pausesMutex);
        onPause = pausesInUse.onPause;
    }
    if (onPause)
        onPause();
    return task.waitForCancel(ms);
}

bool walkBackedUpFiles(Task& task, Poco::Data::Session& session, const std::string& planGUID,
                       const std::string& pageFailure, const std::function<bool(const data::FileInfo&)>& visit) {
    const long pause = maintenancePauses().afterFilePage;
    data::FileInfoStore files(&session);
    data::FileInfo cursor;
    for (;;) {
        if (task.state() == Task::Cancelling)
            return false;
        data::FileInfoStore::FileInfoList page;
        if (!files.getBackedUpFilesPage(planGUID, kFilesPerPage, cursor, page))
            throw Poco::Exception(pageFailure);
        for (const data::FileInfo& file : page) {
            if (task.state() == Task::Cancelling || !visit(file))
                return false;
        }
        // A cancel during the pause is seen at the next check.
        pauseUnlessCancelled(task, pause);
        if (page.empty())
            return true;
    }
}

bool forEachChunkOfVersions(Task& task, Poco::Data::Session& session,
                            const data::StoredFileVersionStore::VersionList& versions,
                            const std::function<void(const data::StoredFileVersion&, const data::ChunkInfo&)>& send,
                            const std::function<void(const data::StoredFileVersion&)>& versionDone) {
    data::ChunkInfoStore chunkStore(&session);
    for (const data::StoredFileVersion& version : versions) {
        if (task.state() == Task::Cancelling)
            return false;
        data::ChunkInfoStore::ChunkList chunks;
        if (!chunkStore.getChunks(version, chunks))
            throw DBErrorException(chunkStore);
        for (const data::ChunkInfo& chunk : chunks)
            send(version, chunk);
        if (versionDone)
            versionDone(version);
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
    Poco::Data::Session session = data::getBackupSession(identity);
    if (!session.isConnected())
        throw Poco::Exception(closedText);
    return session;
}

} // namespace zarv::backup::tasks
