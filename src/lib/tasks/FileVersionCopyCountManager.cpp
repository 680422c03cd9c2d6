/*
 * Walks an identity's catalog file by file, version by version and chunk by chunk, asks over the
 * network how many copies of each chunk there are, and writes the smallest answer to the version's
 * row. Each step returns false for an item it skips, and the step above ignores that for files,
 * versions and chunks, so one unusable item doesn't end the pass. Only a missing session or an
 * unreadable page of files makes the whole pass return false. The loops poll the task's state, so
 * a cancel is noticed between any two items.
 */
#include "tasks/FileVersionCopyCountManager.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseState.h"
#include "network/MaintenanceCommands.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "utils/Logging.h"

namespace zarv::backup::fileversioncopycount {

FileVersionCopyCountManager::FileVersionCopyCountManager(Task& task) : task_(task) {}

bool FileVersionCopyCountManager::updateCopyCount(const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> opened = data::backupSessionIfAny(identity);
    if (!opened) {
        logTrace("FileVersionCopyCountManager::updateCopyCount(vrID): Error getting db session. Returning now.");
        return false;
    }
    Poco::Data::Session& session = *opened;
    // Taken once, so a change of the settings during the pass doesn't alter the length of its
    // pauses.
    const long pause = backup::tasks::maintenancePauses().afterCopyCountFile;
    const auto end = backup::tasks::forEachCatalogFile(task_, session, [&](const data::FileInfo& file) {
        if (isCancelling())
            return false;
        updateCopyCountForFile(session, identity, file);
        // The pause answers true on a cancel, while the walk wants true to go on, hence the
        // negation. The result of the file's own update plays no part.
        return !backup::tasks::pauseUnlessCancelled(task_, pause);
    });
    // The visitor answers false only on a cancel, so Stopped means cancelled here. That counts as
    // success, but without the closing log text.
    if (end == backup::tasks::CatalogWalkEnd::Stopped)
        return true;
    if (end == backup::tasks::CatalogWalkEnd::Unreadable) {
        logTrace("FileVersionCopyCountManager::updateCopyCount(vrID): Error retrieving file info from FileInfoStore. "
                 "Returning now.");
        return false;
    }
    backup::tasks::logBetweenRules("End of File Version Copy Count update...");
    return true;
}

bool FileVersionCopyCountManager::updateCopyCountForFile(Poco::Data::Session& session, const VRIdentifier& identity,
                                                         const data::FileInfo& file) {
    if (!file.isValid()) {
        logTrace("FileVersionCopyCountManager::updateCopyCountForFile: Invalid file info data encountered. "
                 "fileInfoGUID=" + file.fileInfoGUID);
        return false;
    }
    // Directories and other types are left out before the version query, so they cost no further
    // read of the catalog.
    if (file.type != data::FileInfo::File && file.type != data::FileInfo::SymbolicLink) {
        logTrace("FileVersionCopyCountManager::updateCopyCountForFile: !File or SymLink. Skipping pruning. "
                 "fileInfoGUID=" + file.fileInfoGUID);
        return false;
    }
    data::StoredFileVersionStore::VersionList versions;
    if (!data::StoredFileVersionStore(&session).getVersionsInState(file.fileInfoGUID, versions)) {
        logTrace("FileVersionCopyCountManager::updateCopyCountForFile: Error retrieving version info from "
                 "StoredFileVersionStore");
        return false;
    }
    // A file with no version in the wanted states gives false without a log entry, as this is not
    // an error.
    if (versions.empty())
        return false;
    for (const data::StoredFileVersion& version : versions) {
        if (isCancelling())
            break;
        updateCopyCountForVersion(session, identity, version);
    }
    return true;
}

bool FileVersionCopyCountManager::updateCopyCountForVersion(Poco::Data::Session& session,
                                                            const VRIdentifier& identity,
                                                            const data::StoredFileVersion& version) {
    // Built before the checks because each of the three skip messages below names it.
    const std::string number = std::to_string(version.versionNumber);
    if (!version.isValid()) {
        logTrace("    Invalid version info encountered. Version number = " + number);
        return false;
    }
    // Two separate fields decide: state tells whether the version is locked, status whether it was
    // stored completely. A version has to pass both before its chunks are read.
    if (version.state == data::StoredFileVersion::StateProtected) {
        logTrace("    Version skipped because it is locked. Version number = " + number);
        return false;
    }
    if (version.status != data::StoredFileVersion::StatusStored) {
        logTrace("    Version skipped because it is not complete. Version number = " + number);
        return false;
    }
    data::ChunkInfoStore::ChunkList chunks;
    if (!data::ChunkInfoStore(&session).getChunks(version, chunks)) {
        logTrace("    Error retrieving chunks from ChunkInfoStore");
        return false;
    }
    // -1 stands for "no count yet", because 0 is a real answer and has to win as the minimum.
    // Chunks answering 3, 2 and 5 give 2; answers of 3 and 0 give 0. A version without chunks
    // stores -1.
    std::int32_t smallest = -1;
    for (const data::ChunkInfo& chunk : chunks) {
        if (isCancelling())
            break;
        std::int32_t copies = 0;
        if (getCopyCountForChunk(identity, version, chunk, copies))
            smallest = smallest == -1 ? copies : std::min(smallest, copies);
    }
    saveActualCopyCount(session, version, smallest);
    return true;
}

bool FileVersionCopyCountManager::getCopyCountForChunk(const VRIdentifier& identity,
                                                       const data::StoredFileVersion& version,
                                                       const data::ChunkInfo& chunk, std::int32_t& count) {
    // Cleared first, so that a false return leaves 0 and not a value from an earlier call.
    count = 0;
    if (!chunk.isValid()) {
        logTrace("FileVersionCopyCountManager::getCopyCountForChunk: Invalid chunk data encountered");
        return false;
    }
    // The origin ID is made from the version as well as the chunk, which is why the version is
    // passed down this far.
    network::backup::commands::GetFileVersionCopyCount command(identity, chunk.dataGUID, ChunkTypeData,
                                                               data::makeChunkOriginID(version, chunk));
    if (!command.sendRequest()) {
        logTrace("FileVersionCopyCountManager::getCopyCountForChunk: get command request FAILED! error msg:[" +
                 command.lastError + "]");
        return false;
    }
    count = command.copies;
    return true;
}

bool FileVersionCopyCountManager::saveActualCopyCount(Poco::Data::Session& session,
                                                      const data::StoredFileVersion& version, std::int32_t count) {
    data::StoredFileVersionStore(&session).setReplicationCountActual(version, count);
    return true;
}

} // namespace zarv::backup::fileversioncopycount
