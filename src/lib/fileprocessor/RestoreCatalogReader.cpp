/*
 * Picks the stored version each restore target takes and loads the rows that rebuild it, querying
 * for a group of files at once. chooseVersions turns targets into versions with their ids, and
 * read turns such ids into version rows with their chunks. Both answer by position: slot i of the
 * result belongs to slot i of the input, and a slot with nothing to restore keeps its default
 * value.
 */
#include "fileprocessor/RestoreCatalogReader.h"

#include "utils/Logging.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace zarv {

bool chooseRestorableVersion(const data::StoredFileVersionStore::VersionList& versions, std::int32_t versionNum,
                             data::StoredFileVersion& out) {
    // These point into the caller's list, so only the version finally chosen is copied.
    std::vector<const data::StoredFileVersion*> stored;
    for (const data::StoredFileVersion& version : versions)
        if (version.status == data::StoredFileVersion::StatusStored && version.isValid())
            stored.push_back(&version);
    const data::StoredFileVersion* chosen = restorableVersionOf(stored, versionNum);
    if (!chosen)
        return false;
    out = *chosen;
    return true;
}

std::vector<data::StoredVersionSize>
RestoreCatalogReader::chooseVersions(const std::vector<const RestoreTarget*>& targets) {
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const RestoreTarget* target : targets)
        ids.push_back(target->fileInfoGUID());
    data::StoredFileVersionStore store(&session_);
    std::vector<data::StoredVersionSize> rows;
    if (!store.getStoredVersionSizesOfFiles(ids, rows))
        logTrace("Failed to read the restore's versions: " + store.getLastError());
    // The rows of the whole group arrive together and are sorted out by GUID, so two targets of
    // one file share its versions and can still choose different numbers.
    std::unordered_map<std::string, std::vector<const data::StoredVersionSize*>> versionsOf;
    for (const data::StoredVersionSize& version : rows)
        versionsOf[version.fileInfoGUID].push_back(&version);
    std::vector<data::StoredVersionSize> chosen(targets.size());
    // With versions 3, 5 and 4 stored, versionNum 0 chooses 5, versionNum 4 chooses 4, and
    // versionNum 2 leaves the slot at id 0.
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (const data::StoredVersionSize* version = restorableVersionOf(versionsOf[ids[i]], targets[i]->versionNum))
            chosen[i] = *version;
    return chosen;
}

std::vector<RestoreRows> RestoreCatalogReader::read(const std::vector<std::uint64_t>& versionIDs) {
    // An id of 0 stands for a target without a version: it is kept out of the queries, but its
    // slot stays in the result with versionFound false.
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id : versionIDs)
        if (id != 0)
            ids.push_back(id);
    data::StoredFileVersionStore versions(&session_);
    data::StoredFileVersionStore::VersionList versionRows;
    if (!versions.getVersionsByIDs(ids, versionRows))
        logTrace("Failed to read the restore's versions: " + versions.getLastError());
    // The status is checked here again, since a version can stop being stored between its choice
    // and this read.
    std::unordered_map<std::uint64_t, const data::StoredFileVersion*> versionOf;
    for (const data::StoredFileVersion& version : versionRows)
        if (version.status == data::StoredFileVersion::StatusStored)
            versionOf.emplace(version.id, &version);

    data::ChunkInfoStore chunks(&session_);
    data::ChunkInfoStore::ChunkList chunkRows;
    const bool chunksRead = chunks.getChunksOfVersions(ids, chunkRows);
    if (!chunksRead)
        logTrace("Failed to read the restore's chunk rows: " + chunks.getLastError());
    std::unordered_map<std::uint64_t, std::vector<const data::ChunkInfo*>> chunksOf;
    for (const data::ChunkInfo& chunk : chunkRows)
        chunksOf[chunk.storedFileVersionID].push_back(&chunk);

    std::vector<RestoreRows> rows(versionIDs.size());
    for (std::size_t i = 0; i < versionIDs.size(); ++i) {
        const auto version = versionOf.find(versionIDs[i]);
        if (version == versionOf.end())
            continue;
        RestoreRows& row = rows[i];
        row.versionFound = true;
        row.version = *version->second;
        // A failed chunk query leaves the version found and only this flag false, so callers must
        // check both before they use the chunks.
        row.chunksFound = chunksRead;
        std::vector<const data::ChunkInfo*>& ofVersion = chunksOf[versionIDs[i]];
        std::sort(ofVersion.begin(), ofVersion.end(),
                  [](const data::ChunkInfo* a, const data::ChunkInfo* b) { return a->ordinal < b->ordinal; });
        for (const data::ChunkInfo* chunk : ofVersion)
            row.chunks.push_back(*chunk);
    }
    return rows;
}

} // namespace zarv
