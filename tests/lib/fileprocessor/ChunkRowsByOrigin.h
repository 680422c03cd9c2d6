#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/StoredFileVersionStore.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarv::test {

// A chunk row of the catalog with its version's status.
struct ChunkRow {
    std::string chunkID;
    std::int32_t versionStatus = 0;
};

// Every chunk row of the catalog by its origin id (what the storage service holds it under).
inline std::map<std::string, ChunkRow> chunkRowsByOrigin(Poco::Data::Session& session) {
    using Poco::Data::Keywords::into;
    using Poco::Data::Keywords::now;
    std::vector<std::string> fileIDs, chunkIDs;
    std::vector<Poco::Int64> versionIDs;
    std::vector<std::int32_t> ordinals, statuses;
    session << "SELECT v.fileInfoGUID, v.id, c.ordinal, c.dataGUID, v.status FROM ChunkInfo c "
               "JOIN StoredFileVersion v ON v.id = c.storedFileVersionID",
        into(fileIDs), into(versionIDs), into(ordinals), into(chunkIDs), into(statuses), now;
    std::map<std::string, ChunkRow> rows;
    for (std::size_t i = 0; i < fileIDs.size(); ++i) {
        data::StoredFileVersion version;
        version.fileInfoGUID = fileIDs[i];
        version.id = static_cast<std::uint64_t>(versionIDs[i]);
        data::ChunkInfo chunk;
        chunk.ordinal = ordinals[i];
        rows[data::makeChunkOriginID(version, chunk)] = {chunkIDs[i], statuses[i]};
    }
    return rows;
}

} // namespace zarv::test
