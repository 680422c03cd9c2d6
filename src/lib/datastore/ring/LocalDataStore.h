#pragma once

#include "datastore/BaseStore.h"
#include "datastore/ring/Machine.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

// One chunk held on one of this machine's storage nodes.
struct LocalData {
    DHTID dhtID;
    ChunkType type = ChunkTypeUnknown;
    std::string storageNodeGUID;
    // Filled from a table row; not a column.
    bool isValid = false;
};

// The cached digest of one local node's chunks inside a machine's ring range.
struct LocalDataHash {
    std::string storageNodeGUID;
    std::int32_t count = 0;
    std::string hash;

    bool operator==(const LocalDataHash& other) const {
        return storageNodeGUID == other.storageNodeGUID && count == other.count && hash == other.hash;
    }
};

// The index of the chunks on this machine's storage nodes (LocalData) in a
// pool's ring database, with per-machine digests of a ring range per local
// node (LocalDataHashCache) and the rows of the last range built on a
// session (the connection's own tmp_LocalData): keep one session for a
// build and the pages read after it.
class LocalDataStore : public BaseStore {
public:
    explicit LocalDataStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Clears every cached digest.
    bool addLocalData(const LocalData& data);
    // Also clears the node's cached digests (joining the caller's transaction).
    bool removeLocalData(const DHTID& id, ChunkType type, const std::string& storageNodeGUID);
    bool removeStorageNode(const std::string& storageNodeGUID);
    bool getAllLocalData(std::vector<LocalData>& rows);
    bool getLocalData(const DHTID& id, ChunkType type, std::vector<LocalData>& rows);
    bool getLocalDataForNode(const std::string& storageNodeGUID, std::vector<LocalData>& rows);

    // The ring range from the first machine's position up to (not including)
    // the second's, wrapping past the end, the whole ring when they are equal
    // (ids compared as text). Fills tmp_LocalData with it and caches one
    // digest per local node under the first machine, after clearing the
    // first machine's and its predecessor's. False without an error text when
    // the first machine has no online predecessor.
    bool buildRangeDigests(const Machine& first, const Machine& second);
    // The first machine's cached digests, built when it has none. The cache
    // is keyed by the first machine alone: a cached result is returned
    // whatever second machine is given.
    bool getRangeDigests(const Machine& first, const Machine& second, std::vector<LocalDataHash>& digests);
    // The rows of tmp_LocalData after row id `cursor` (0: from the first);
    // the cursor moves to the last row read and stays after an empty page.
    bool getRangePage(std::int32_t pageSize, std::uint64_t& cursor, std::vector<LocalData>& rows);

private:
    void appendCachedDigests(const Machine& first, std::vector<LocalDataHash>& digests);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::LocalData> {
public:
    static std::size_t size() { return 3; }
    static void bind(std::size_t pos, const zarv::data::LocalData& d, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << d.dhtID << d.type << d.storageNodeGUID;
    }
    static void prepare(std::size_t pos, const zarv::data::LocalData& d, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << d.dhtID << d.type << d.storageNodeGUID;
    }
    static void extract(std::size_t pos, zarv::data::LocalData& d, const zarv::data::LocalData& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(d.dhtID, def.dhtID)
            .read(d.type, def.type)
            .read(d.storageNodeGUID, def.storageNodeGUID);
        d.isValid = true;
    }
};

template <>
class TypeHandler<zarv::data::LocalDataHash> {
public:
    static std::size_t size() { return 3; }
    static void bind(std::size_t, const zarv::data::LocalDataHash&, AbstractBinder::Ptr, AbstractBinder::Direction) {
        poco_bugcheck_msg("LocalDataHash is only read");
    }
    static void prepare(std::size_t pos, const zarv::data::LocalDataHash& h, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << h.storageNodeGUID << h.count << h.hash;
    }
    static void extract(std::size_t pos, zarv::data::LocalDataHash& h, const zarv::data::LocalDataHash& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(h.storageNodeGUID, def.storageNodeGUID)
            .read(h.count, def.count)
            .read(h.hash, def.hash);
    }
};

} // namespace Poco::Data
