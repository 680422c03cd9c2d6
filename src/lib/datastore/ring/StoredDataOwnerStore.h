#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

// One owner of a chunk held by a storage node.
struct StoredDataOwner {
    DHTID DHT_ID;
    ChunkType chunkType = ChunkTypeUnknown;
    UserID vaultringUserGUID;
    MachineID machineVRGUID;
    std::string originID;
    // Filled from a table row; not a column.
    bool isValid = false;
};

// Column order of the record's handler and of every select and insert.
extern const std::string kStoredDataOwnerColumns;

// The owners of the chunks of a storage node's data database
// (StoredDataOwner), with one cached ownership digest per machine. A chunk
// stays while it has an owner: removing the last one removes its bytes.
class StoredDataOwnerStore : public BaseStore {
public:
    explicit StoredDataOwnerStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // A chunk of a type other than 0 has a single owner: the new one replaces
    // every earlier owner. Clears the digests of the new owner's machine and
    // of every machine whose row it replaced.
    bool addOwner(const StoredDataOwner& owner);
    bool getOwner(const DHTID& id, ChunkType type, const UserID& user, const std::string& originID,
                  StoredDataOwner& owner);
    bool getOwners(const DHTID& id, ChunkType type, std::vector<StoredDataOwner>& owners);
    bool getAllOwners(std::vector<StoredDataOwner>& owners);
    // Matched by id, type, user and origin (not the machine); when no owner is
    // left the chunk's bytes go too and `chunkRemoved` says so. Clears the
    // record's machine's digest and that of the machine of the deleted row.
    bool removeOwner(const StoredDataOwner& owner, bool& chunkRemoved);
    // Every owner and the bytes; clears the digest of every owning machine.
    bool removeChunk(const DHTID& id, ChunkType type);
    bool getOwnershipDigest(const MachineID& machine, std::int32_t& count, std::string& hash);
    // Keyset pages of the machine's rows in row-id order. `cursor` is the
    // decimal text of the last row id read ("" starts at the first row) and
    // goes back to "" after an empty page.
    bool getOwnersPage(const MachineID& machine, std::int32_t pageSize, std::string& cursor,
                       std::vector<StoredDataOwner>& owners);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StoredDataOwner> {
public:
    static std::size_t size() { return 5; }
    static void bind(std::size_t pos, const zarv::data::StoredDataOwner& o, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir)
            << o.DHT_ID << static_cast<std::int32_t>(o.chunkType) << o.vaultringUserGUID << o.machineVRGUID
            << o.originID;
    }
    static void prepare(std::size_t pos, const zarv::data::StoredDataOwner& o, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator)
            << o.DHT_ID << static_cast<std::int32_t>(o.chunkType) << o.vaultringUserGUID << o.machineVRGUID
            << o.originID;
    }
    static void extract(std::size_t pos, zarv::data::StoredDataOwner& o, const zarv::data::StoredDataOwner& def,
                        AbstractExtractor::Ptr extractor) {
        // The type is taken as read (not clamped).
        std::int32_t type = def.chunkType;
        zarv::data::ColumnReader(pos, extractor)
            .read(o.DHT_ID, def.DHT_ID)
            .read(type, static_cast<std::int32_t>(def.chunkType))
            .read(o.vaultringUserGUID, def.vaultringUserGUID)
            .read(o.machineVRGUID, def.machineVRGUID)
            .read(o.originID, def.originID);
        o.chunkType = static_cast<zarv::ChunkType>(type);
        o.isValid = true;
    }
};

} // namespace Poco::Data
