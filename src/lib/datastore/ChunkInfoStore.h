#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/Data/TypeHandler.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zarv::data {

class StoredFileVersion;

// One chunk of a stored version (a row of "ChunkInfo").
class ChunkInfo {
public:
    bool isValid() const { return valid; }
    std::string plainTextDigest() const { return plainTextDigest_; }
    void setPlainTextDigest(const std::string& digest) { plainTextDigest_ = digest; }
    // Equal only when both are valid and every column is equal.
    bool operator==(const ChunkInfo& other) const;

    DHTID dataGUID;
    std::uint64_t storedFileVersionID = 0;
    std::int32_t ordinal = 0;
    std::int32_t size = 0;
    std::uint64_t offsetInFile = 0;
    std::string plainTextDigest_;
    bool valid = false;
};

extern const std::string kChunkInfoColumns;

// The name the agent gives a stored chunk in every request about it:
// "<fileInfoGUID>.<version id>.<ordinal>".
std::string makeChunkOriginID(const StoredFileVersion& version, const ChunkInfo& chunk);

// Store of the table "ChunkInfo" and the one way chunks are deleted: at the
// storage service first, then locally.
class ChunkInfoStore : public BaseStore {
public:
    using ChunkList = std::list<ChunkInfo>;

    explicit ChunkInfoStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // The version's chunks in ordinal order, appended to out.
    bool getChunks(const StoredFileVersion& version, ChunkList& out);
    // The chunks of those versions, in no particular order, appended to out.
    bool getChunksOfVersions(const std::vector<std::uint64_t>& versionIDs, ChunkList& out);
    // The highest-ordinal chunk; out untouched when the version has none.
    bool getLastChunk(const StoredFileVersion& version, ChunkInfo& out);
    // Adds the version's next chunk (ordinal assigned by the insert) and reads
    // the stored row back into chunk.
    bool addChunk(const StoredFileVersion& version, ChunkInfo& chunk);
    // Adds a chunk whose ordinal the caller knows (its place in the file), in
    // one insert: nothing read back.
    bool addNumberedChunk(const StoredFileVersion& version, ChunkInfo& chunk, std::int32_t ordinal);

    // The statements run per file version, through the (version, ordinal) index.
    static const std::string kChunksQuery;
    static const std::string kChunksOfVersionsQuery; // a group of version ids (StoreOperation.h)
    static const std::string kLastChunkQuery;
    static const std::string kAddChunkStatement;
    static const std::string kAddNumberedChunkStatement;
    // Sends one DeleteChunk per chunk, in ordinal order, then deletes the rows
    // in a transaction of their own: no request is sent inside one. Stops at
    // the first refusal with every row kept (a retry sends every request
    // again). Asserts a valid version and a valid local identity.
    bool deleteChunksForVersion(const VRIdentifier& vrID, const StoredFileVersion& version);
    // The requests of deleteChunksForVersion alone; no row changes. The caller
    // holds no write transaction.
    bool releaseChunksAtService(const VRIdentifier& vrID, const StoredFileVersion& version);
    // "DELETE FROM ChunkInfo WHERE storedFileVersionID = ?", in the caller's transaction.
    void deleteRowsOfVersion(const StoredFileVersion& version);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::ChunkInfo> {
public:
    static std::size_t size() { return 6; }
    static void bind(std::size_t pos, const zarv::data::ChunkInfo& chunk, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::ChunkInfo& chunk, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::ChunkInfo& chunk, const zarv::data::ChunkInfo& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
