#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zarv::data {

// How many copies of one chunk (id, type, origin) of a user are required and
// how many were last counted, and when.
struct ReplicateInfo {
    DHTID dhtID;
    ChunkType chunkType = ChunkTypeUnknown;
    std::string originID;
    UserID userID;
    std::int32_t replicationCountRequired = 0;
    double replicationCountCurrent = 0;
    Poco::DateTime lastReplicationCountUpdate{0.0}; // Julian day 0
    // Filled from a table row; not a column.
    bool isValid = false;
};

extern const std::string kReplicateInfoColumns;

// Replication bookkeeping in a pool's ring database (ReplicateInfo and the
// chosen StorageDestinations, whose id is the record's rowID). The work list
// ReplicationTargets is a temporary table of the connection that built it:
// build it and take its batches on one session.
class ReplicateInfoStore : public BaseStore {
public:
    explicit ReplicateInfoStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Fails for a chunk (id, type, origin) that has a record already.
    bool addReplicateInfo(const ReplicateInfo& info, const std::vector<std::string>& storageNodeGUIDs);
    // No row is no failure: `info` stays as it was and the list empty.
    bool getReplicateInfo(const DHTID& id, ChunkType type, const std::string& originID, const UserID& user,
                          ReplicateInfo& info, std::vector<std::string>& storageNodeGUIDs);
    bool getStaleReplicateInfo(const Poco::DateTime& before, std::int32_t maximum, std::list<ReplicateInfo>& out);
    bool setReplicationCountRequired(const DHTID& id, ChunkType type, const std::string& originID, const UserID& user,
                                     std::int32_t required);
    // Stamps the count with the current time.
    bool setReplicationCountCurrent(const DHTID& id, ChunkType type, const std::string& originID, const UserID& user,
                                    float current);
    // Makes the chunk's destinations equal to the list; false ("no replication
    // record for this chunk") when the chunk has no record.
    bool setStorageDestinations(const ReplicateInfo& info, const std::vector<std::string>& storageNodeGUIDs);
    // Removes the record with its destinations.
    bool removeReplicateInfo(const DHTID& id, ChunkType type, const std::string& originID, const UserID& user);
    // Counts stamped in the future (the clock was set back) become stale.
    bool resetFutureUpdateTimes();

    // Work list of the records with fewer counted copies than required for
    // which an eligible storage node exists.
    bool collectUnderReplicated();
    // Work list of the records with an eligible chosen destination.
    bool collectForDestinations();
    // The next batch of the work list, in row-id order, removed from it.
    bool takeReplicationTargets(std::int32_t maximum, std::list<ReplicateInfo>& out);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::ReplicateInfo> {
public:
    static std::size_t size() { return 7; }
    static void bind(std::size_t pos, const zarv::data::ReplicateInfo& r, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << r.dhtID << r.chunkType << r.originID << r.userID
                                                   << r.replicationCountRequired << r.replicationCountCurrent
                                                   << r.lastReplicationCountUpdate;
    }
    static void prepare(std::size_t pos, const zarv::data::ReplicateInfo& r, AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << r.dhtID << r.chunkType << r.originID << r.userID
                                                    << r.replicationCountRequired << r.replicationCountCurrent
                                                    << r.lastReplicationCountUpdate;
    }
    static void extract(std::size_t pos, zarv::data::ReplicateInfo& r, const zarv::data::ReplicateInfo& def,
                        AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(r.dhtID, def.dhtID)
            .read(r.chunkType, def.chunkType)
            .read(r.originID, def.originID)
            .read(r.userID, def.userID)
            .read(r.replicationCountRequired, def.replicationCountRequired)
            .read(r.replicationCountCurrent, def.replicationCountCurrent)
            .read(r.lastReplicationCountUpdate, def.lastReplicationCountUpdate);
        r.isValid = true;
    }
};

} // namespace Poco::Data
