#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace zarv::data {

// A received chunk whose bytes are parked in a file until it is placed. The
// file's path is not part of the record.
struct PendingData {
    DHTID DHT_ID;
    std::int32_t chunkType = ChunkTypeUnknown; // a ChunkType value as stored, not clamped
    UserID ownerID;
    std::string signature;
    std::int32_t replicationCount = 0;
    std::int32_t size = 0;
    bool found = false; // true once filled from a row
};

extern const std::string kPendingDataColumns;

// Chunks received but not yet placed (PendingData of a pool's ring database),
// one per (chunk, type, signature), each with its bytes in a file of its own
// in the data folder. A metadata chunk keeps only its newest parked copy.
class PendingDataStore : public BaseStore {
public:
    using ChunkReader = std::function<bool(std::int32_t size, std::istream& in)>;

    explicit PendingDataStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // False without a last error when the stream holds another number of
    // bytes than `size`. Files of the copies this one replaces are removed
    // only after the commit (a caller's too); a transaction begun outside the
    // project's guard leaves them.
    bool addPendingData(const DHTID& id, ChunkType type, std::int32_t size, std::int32_t replicationCount,
                        const UserID& owner, const std::string& signature, std::istream& in);
    // A parked file no longer at its recorded path is looked for under its
    // name in the current data folder. False without a last error when no
    // such chunk is parked.
    bool readPendingData(const DHTID& id, ChunkType type, const std::string& signature, std::ostream& out);
    // Answers what `reader` answers; false without a last error when no such
    // chunk is parked.
    bool processPendingData(const DHTID& id, ChunkType type, const std::string& signature,
                            const ChunkReader& reader);
    // The row goes at once; false, with the file system's error, when the
    // parked file exists and can't be removed.
    bool deletePendingData(const DHTID& id, ChunkType type, const std::string& signature);
    // True when nothing matches too: `found` then stays false.
    bool getPendingData(const DHTID& id, ChunkType type, const std::string& signature, PendingData& data);
    bool getPendingDataForChunk(const DHTID& id, ChunkType type, std::vector<PendingData>& data);
    bool getAllPendingData(std::vector<PendingData>& data);
    bool getPendingDataCount(std::int32_t& count);
    bool getPendingDataTotalSize(std::int64_t& total);

private:
    struct ParkedFile {
        std::string path;
        std::int32_t size = 0;
    };
    // False when no row matches.
    bool findParkedFile(const DHTID& id, ChunkType type, const std::string& signature, ParkedFile& file);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::PendingData> {
public:
    static std::size_t size() { return 6; }
    static void bind(std::size_t, const zarv::data::PendingData&, AbstractBinder::Ptr, AbstractBinder::Direction) {
        poco_bugcheck_msg("PendingData is read only: inserts bind their values one by one");
    }
    static void prepare(std::size_t pos, const zarv::data::PendingData& r, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator)
            << r.DHT_ID << r.chunkType << r.ownerID << r.signature << r.replicationCount << r.size;
    }
    static void extract(std::size_t pos, zarv::data::PendingData& r, const zarv::data::PendingData& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::PendingData read;
        zarv::data::ColumnReader(pos, extractor)
            .read(read.DHT_ID, def.DHT_ID)
            .read(read.chunkType, def.chunkType)
            .read(read.ownerID, def.ownerID)
            .read(read.signature, def.signature)
            .read(read.replicationCount, def.replicationCount)
            .read(read.size, def.size);
        read.found = true;
        r = read;
    }
};

} // namespace Poco::Data
