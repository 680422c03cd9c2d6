#include "fileprocessor/RestoreCatalogReader.h"

#include "utils/Logging.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

namespace zarv {

bool chooseRestorableVersion(const data::StoredFileVersionStore::VersionList& versions, std::int32_t versionNum,
                             data::StoredFileVersion& out) {
    const data::StoredFileVersion* chosen = nullptr;
    for (const data::StoredFileVersion& version : versions) {
        if (version.status != data::StoredFileVersion::StatusStored)
            continue;
        if (versionNum != 0 ? version.versionNumber == versionNum
                            : !chosen || version.versionNumber > chosen->versionNumber)
            chosen = &version;
    }
    if (!chosen || !chosen->isValid())
        return false;
    out = *chosen;
    return true;
}

std::vector<RestoreRows> RestoreCatalogReader::read(const std::vector<const RecoveryTarget*>& targets,
                                                    bool withChunks) {
    std::vector<RestoreRows> rows(targets.size());
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const RecoveryTarget* target : targets)
        ids.push_back(target->fileInfoGUID);

    data::FileInfoStore files(&session_);
    data::FileInfoStore::FileInfoList entries;
    if (!files.getFileInfos(ids, entries))
        logTrace("Failed to read the restore's file rows: " + files.getLastError());
    std::unordered_map<std::string, const data::FileInfo*> entryOf;
    for (const data::FileInfo& entry : entries)
        entryOf.emplace(entry.fileInfoGUID, &entry);

    data::StoredFileVersionStore versions(&session_);
    data::StoredFileVersionStore::VersionList versionRows;
    if (!versions.getVersionsOfFiles(ids, versionRows))
        logTrace("Failed to read the restore's versions: " + versions.getLastError());
    std::unordered_map<std::string, data::StoredFileVersionStore::VersionList> versionsOf;
    for (const data::StoredFileVersion& version : versionRows)
        versionsOf[version.fileInfoGUID].push_back(version);

    std::vector<std::uint64_t> versionIDs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        RestoreRows& row = rows[i];
        const auto entry = entryOf.find(ids[i]);
        row.entryFound = entry != entryOf.end();
        if (row.entryFound)
            row.entry = *entry->second;
        row.versionFound = chooseRestorableVersion(versionsOf[ids[i]], targets[i]->versionNum, row.version);
        if (row.versionFound)
            versionIDs.push_back(row.version.id);
    }
    if (!withChunks)
        return rows;

    data::ChunkInfoStore chunkStore(&session_);
    data::ChunkInfoStore::ChunkList chunkRows;
    const bool chunksRead = chunkStore.getChunksOfVersions(versionIDs, chunkRows);
    if (!chunksRead)
        logTrace("Failed to read the restore's chunk rows: " + chunkStore.getLastError());
    std::unordered_map<std::uint64_t, std::vector<const data::ChunkInfo*>> chunksOf;
    for (const data::ChunkInfo& chunk : chunkRows)
        chunksOf[chunk.storedFileVersionID].push_back(&chunk);
    for (RestoreRows& row : rows) {
        if (!row.versionFound)
            continue;
        row.chunksFound = chunksRead;
        std::vector<const data::ChunkInfo*>& chunks = chunksOf[row.version.id];
        std::sort(chunks.begin(), chunks.end(),
                  [](const data::ChunkInfo* a, const data::ChunkInfo* b) { return a->ordinal < b->ordinal; });
        for (const data::ChunkInfo* chunk : chunks)
            row.chunks.push_back(*chunk);
    }
    return rows;
}

} // namespace zarv
