#pragma once

#include "datastore/BaseStore.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarv::data {

// Availability periods of the pool's storage nodes (StorageNodeHistory, only
// nodes of online machines) and of this machine (LocalHistory), fed one tick
// at a time with the caller's clock in seconds, kept for 14 days.
class StorageNodeHistoryStore : public BaseStore {
public:
    static constexpr std::int64_t kRetentionSeconds = 1209600;
    // An open period this long is closed at the next tick and a new one begun.
    static constexpr std::int64_t kPeriodSeconds = 1800;
    static constexpr float kUnknownRatio = 0.5f;

    explicit StorageNodeHistoryStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // One tick, one transaction: purge, close long periods, extend open
    // ones, open new ones. `previousStamp` is the `now` of the previous tick.
    bool recordAvailability(std::int64_t now, std::int64_t previousStamp);
    // The node's seconds over this machine's; 0.5 and false when there is no
    // history to compare (last error untouched) or on a database error.
    bool getAvailabilityRatio(const std::string& storageNodeGUID, float& ratio);
    // Sets the ratio of every node with history (0.5 when this machine has none).
    bool getAvailabilityRatios(std::map<std::string, float>& ratios);
    bool deleteNodeHistory(const std::string& storageNodeGUID);

    // The steps of a tick; they throw.
    void purgeHistory(std::int64_t now);
    void closeLongPeriods(std::int64_t now, std::int64_t previousStamp);
    void extendOpenPeriods(std::int64_t now, std::int64_t previousStamp);
    void openNewPeriods(std::int64_t now);
};

} // namespace zarv::data
