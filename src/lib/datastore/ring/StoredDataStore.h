#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zarv::data {

// The chunk bytes of a storage node's data database (StoredData, one row per
// id and type, the bytes in a blob moved in 1 MiB pieces). Storing a chunk
// records its owner in the same transaction.
class StoredDataStore : public BaseStore {
public:
    static constexpr int kBlobPieceBytes = 1048576;
    static constexpr std::size_t kStagingCopyBytes = 8192;

    explicit StoredDataStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    // Version 1 (the bytes of each chunk in a table of its own); the upgrade
    // steps move them into StoredData.
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Stages the stream in a private temporary file first: a stream whose
    // length is not `size` stores nothing (false, no last error).
    bool storeChunk(const DHTID& id, ChunkType type, const MachineID& machine, const UserID& user,
                    const std::string& originID, std::int32_t size, std::istream& in);
    // 0, false and "no such row" for an unknown chunk.
    bool getChunkSize(const DHTID& id, ChunkType type, std::int32_t& size);
    // False for an unknown chunk (stream untouched, no last error) and for an
    // empty one (the blob copy refuses empty blobs).
    bool readChunk(const DHTID& id, ChunkType type, std::ostream& out);
    // True also when nothing matched; owners are not touched.
    bool deleteChunk(const DHTID& id, ChunkType type);
    bool getChunkIDs(ChunkType type, std::vector<DHTID>& ids);
    bool hasChunk(const DHTID& id, ChunkType type, bool& found);

private:
    void renameChunkTables();
    void moveChunksIntoStoredData();
    // Row id of the chunk, or -1.
    std::int64_t findChunkRow(const DHTID& id, ChunkType type);
};

} // namespace zarv::data
