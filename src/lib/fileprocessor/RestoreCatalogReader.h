#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "ui_api/json/RestoreRequest.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <vector>

namespace zarv {

// The catalog rows one restore target needs.
struct RestoreRows {
    bool entryFound = false;
    data::FileInfo entry;
    bool versionFound = false;
    data::StoredFileVersion version; // as chooseRestorableVersion picks it
    bool chunksFound = false;        // false when they could not be read
    data::ChunkInfoStore::ChunkList chunks; // in ordinal order
};

// The newest stored (status 2) version of a file's versions when versionNum
// is 0, else that number only when it is stored. False when there is none.
bool chooseRestorableVersion(const data::StoredFileVersionStore::VersionList& versions, std::int32_t versionNum,
                             data::StoredFileVersion& out);

// Reads a restore's catalog rows a group of targets at a time: one query per
// group each for their entries, their versions and their versions' chunks,
// so the cost per file does not grow with the catalog.
class RestoreCatalogReader {
public:
    explicit RestoreCatalogReader(Poco::Data::Session& session) : session_(session) {}

    // The rows of the targets in their order; their chunks only when asked.
    std::vector<RestoreRows> read(const std::vector<const RecoveryTarget*>& targets, bool withChunks);

private:
    Poco::Data::Session& session_;
};

} // namespace zarv
