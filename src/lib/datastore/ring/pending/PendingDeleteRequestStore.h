#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/DateTime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

// An accepted request to delete one stored copy of a chunk.
struct PendingDeleteRequest {
    DHTID dhtID;
    ChunkType type = ChunkTypeUnknown;
    UserID userID;
    std::string originID;
    Poco::DateTime postedDateTime; // the time of construction
};

extern const std::string kPendingDeleteRequestColumns;

// Delete requests not yet carried out (PendingDeleteRequests of a pool's ring
// database), one per (chunk, type, user, origin).
class PendingDeleteRequestStore : public BaseStore {
public:
    explicit PendingDeleteRequestStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // A second identical request is refused.
    bool addPendingDeleteRequest(const PendingDeleteRequest& request);
    bool getPendingDeleteRequests(std::vector<PendingDeleteRequest>& requests);
    // Matched without the posting time; nothing matching is no failure.
    bool removePendingDeleteRequest(const PendingDeleteRequest& request);
    bool getPendingDeleteRequestCount(std::int32_t& count);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::PendingDeleteRequest> {
public:
    static std::size_t size() { return 5; }
    static void bind(std::size_t pos, const zarv::data::PendingDeleteRequest& r, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir) {
        zarv::data::ColumnWriter(pos, binder, dir) << r.dhtID << r.type << r.userID << r.originID << r.postedDateTime;
    }
    static void prepare(std::size_t pos, const zarv::data::PendingDeleteRequest& r,
                        AbstractPreparator::Ptr preparator) {
        zarv::data::ColumnPreparer(pos, preparator) << r.dhtID << r.type << r.userID << r.originID << r.postedDateTime;
    }
    static void extract(std::size_t pos, zarv::data::PendingDeleteRequest& r,
                        const zarv::data::PendingDeleteRequest& def, AbstractExtractor::Ptr extractor) {
        zarv::data::ColumnReader(pos, extractor)
            .read(r.dhtID, def.dhtID)
            .read(r.type, def.type)
            .read(r.userID, def.userID)
            .read(r.originID, def.originID)
            .read(r.postedDateTime, def.postedDateTime);
    }
};

} // namespace Poco::Data
