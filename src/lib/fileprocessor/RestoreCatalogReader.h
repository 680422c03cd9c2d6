#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "fileprocessor/RestorePlan.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <vector>

namespace zarv {

// The catalog rows that restore one target's version.
struct RestoreRows {
    bool versionFound = false;
    data::StoredFileVersion version;
    bool chunksFound = false;               // false when they could not be read
    data::ChunkInfoStore::ChunkList chunks; // in ordinal order
};

// Of a file's stored versions, the newest when versionNum is 0, else that
// number; null when there is none.
template <class Version>
const Version* restorableVersionOf(const std::vector<const Version*>& stored, std::int32_t versionNum) {
    const Version* chosen = nullptr;
    for (const Version* version : stored)
        if (versionNum != 0 ? version->versionNumber == versionNum
                            : !chosen || version->versionNumber > chosen->versionNumber)
            chosen = version;
    return chosen;
}

// The newest stored (status 2) version of a file's versions when versionNum
// is 0, else that number only when it is stored. False when there is none.
bool chooseRestorableVersion(const data::StoredFileVersionStore::VersionList& versions, std::int32_t versionNum,
                             data::StoredFileVersion& out);

// Reads a restore's catalog rows a group of targets at a time, one query per
// group for each kind of row, so the cost per file does not grow with the
// catalog: first the version each target restores (found through the files'
// GUIDs), then, by those versions' ids, their rows and chunk rows (which lie
// together in the catalog, in the order they were stored).
class RestoreCatalogReader {
public:
    explicit RestoreCatalogReader(Poco::Data::Session& session) : session_(session) {}

    // The version each target restores (restorableVersionOf its stored
    // versions), in the targets' order; id 0 where there is none.
    std::vector<data::StoredVersionSize> chooseVersions(const std::vector<const RestoreTarget*>& targets);

    // The versions of those ids (0 for none) that are still stored, with
    // their chunk rows, in the ids' order.
    std::vector<RestoreRows> read(const std::vector<std::uint64_t>& versionIDs);

private:
    Poco::Data::Session& session_;
};

} // namespace zarv
