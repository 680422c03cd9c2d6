#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

// One chunk held by one storage node of the ring.
struct StoredDataLocation {
    DHTID DHT_ID;
    std::string storageNodeGUID;
    ChunkType type = ChunkTypeUnknown;
    // Filled from a table row; not a column.
    bool isValid = false;
};

// Column order of the record's handler, of the selects and of the insert.
extern const std::string kStoredDataLocationColumns;

// Which storage nodes of the ring hold which chunks (StorageDataLocation in
// a pool's ring database), with one cached digest per node. Working state:
// both tables are emptied every time the store is initialised.
class StoredDataLocationStore : public BaseStore {
public:
    explicit StoredDataLocationStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    // Throws "unknown table" for a name that is not the store's.
    int getLatestVersion(const std::string& table) override;
    // Only the cache table: version 1 of StorageDataLocation has none, and
    // each of its upgrade steps recreates it empty.
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;
    // Prepares the tables, then empties both.
    bool initialize() override;

    // The records are expected to be the node's. An empty vector fails ("It is
    // illegal to bind to an empty data collection").
    bool addLocations(const std::string& storageNodeGUID, const std::vector<StoredDataLocation>& locations);
    // The node's rows replaced in one transaction; with an empty vector it
    // fails as addLocations does and the node keeps its rows.
    bool replaceLocations(const std::string& storageNodeGUID, const std::vector<StoredDataLocation>& locations);
    bool removeLocation(const DHTID& id, ChunkType type, const std::string& storageNodeGUID);
    // The rows and digests of every node of the machine.
    bool removeMachine(const MachineID& machine);
    bool getLocations(const DHTID& id, ChunkType type, std::vector<StoredDataLocation>& locations);
    bool getAllLocations(std::vector<StoredDataLocation>& locations);
    bool getLocationDigest(const std::string& storageNodeGUID, std::int32_t& count, std::string& hash);
    // Keeps the rows in the closed ring range from first to last (wrapping
    // when last < first, everything when they are equal) and clears the
    // digests of exactly the nodes that lost rows.
    bool trimToRange(const DHTID& first, const DHTID& last);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StoredDataLocation> {
public:
    static std::size_t size() { return 3; }
    static void bind(std::size_t pos, const zarv::data::StoredDataLocation& l, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << l.DHT_ID << l.storageNodeGUID << l.type;
    }
    static void prepare(std::size_t pos, const zarv::data::StoredDataLocation& l, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << l.DHT_ID << l.storageNodeGUID << l.type;
    }
    static void extract(std::size_t pos, zarv::data::StoredDataLocation& l, const zarv::data::StoredDataLocation& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(l.DHT_ID, def.DHT_ID)
            .read(l.storageNodeGUID, def.storageNodeGUID)
            .read(l.type, def.type);
        l.isValid = true;
    }
};

} // namespace Poco::Data
