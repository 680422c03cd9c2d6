#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

// One copy of a chunk (id, type, origin) on one storage node.
struct ProducedDataLocation {
    DHTID DHT_ID;
    ChunkType type = ChunkTypeUnknown;
    std::string originID;
    std::string storageNodeGUID;
    // Filled from a table row; not a column.
    bool isValid = false;
};

// Where the copies of chunks are, in a pool's ring database
// (ProducedDataLocation), with one cached digest per storage node. A node's
// whole list can be replaced by a received batch: collected in the
// connection's own tmp_ProducedDataLocation (keep one session from
// createTemporaryTable to commitTemporaryLocations), checked by its digest,
// then committed in one transaction.
class ProducedDataLocationStore : public BaseStore {
public:
    // The temporary table's statement (its text ends with one blank).
    static const std::string kCreateTemporaryTable;

    explicit ProducedDataLocationStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Fails for a row that exists already.
    bool addLocation(const ProducedDataLocation& location);
    // Succeeds also when nothing matched; clears the node's digest either way.
    bool removeLocation(const ProducedDataLocation& location);
    bool removeStorageNode(const std::string& storageNodeGUID);
    bool getLocations(const DHTID& id, ChunkType type, const std::string& originID,
                      std::vector<ProducedDataLocation>& locations);
    bool countLocations(const DHTID& id, ChunkType type, const std::string& originID, std::int32_t& count);
    bool getLocationDigest(const std::string& storageNodeGUID, std::int32_t& count, std::string& hash);

    bool createTemporaryTable();
    // In one transaction; a duplicate row fails the whole call.
    bool addTemporaryLocations(const std::vector<ProducedDataLocation>& locations);
    // The digest of the whole temporary table (not cached).
    bool getTemporaryDigest(std::int32_t& count, std::string& hash);
    // Replaces the node's rows by the temporary table's. An empty batch
    // changes nothing; one naming several nodes or another node is refused
    // ("invalid data, multiple storage nodes" / "invalid data, wrong storage
    // node", code 0) and the node keeps its rows.
    bool commitTemporaryLocations(const std::string& storageNodeGUID);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::ProducedDataLocation> {
public:
    static std::size_t size() { return 4; }
    static void bind(std::size_t pos, const zarv::data::ProducedDataLocation& l, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << l.DHT_ID << l.type << l.originID << l.storageNodeGUID;
    }
    static void prepare(std::size_t pos, const zarv::data::ProducedDataLocation& l,
                        AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << l.DHT_ID << l.type << l.originID << l.storageNodeGUID;
    }
    static void extract(std::size_t pos, zarv::data::ProducedDataLocation& l,
                        const zarv::data::ProducedDataLocation& def, AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(l.DHT_ID, def.DHT_ID)
            .read(l.type, def.type)
            .read(l.originID, def.originID)
            .read(l.storageNodeGUID, def.storageNodeGUID);
        l.isValid = true;
    }
};

} // namespace Poco::Data
