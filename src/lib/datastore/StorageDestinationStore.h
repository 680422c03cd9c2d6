#pragma once

#include "datastore/BaseStore.h"

#include <string>
#include <vector>

namespace zarv::data {

class BackupPlan;

// A storage node of the pool to which a plan prefers to send its chunks.
class StorageDestination {
public:
    std::string backupPlanGUID;
    std::string storageNodeGUID;
};

// The table StorageDestination: one row per (plan, storage node) pair.
// Adding or removing one destination marks the plan's storage destinations
// as changed.
class StorageDestinationStore : public BaseStore {
public:
    explicit StorageDestinationStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Every node used by any plan, each once; appended.
    bool getStorageNodeGUIDs(std::vector<std::string>& storageNodeGUIDs);
    bool getDestinationsForPlan(const std::string& backupPlanGUID, std::vector<StorageDestination>& destinations);
    // Fails (and changes no flag) when the pair exists already.
    bool addDestination(const StorageDestination& destination);
    // Marks the plan's destinations changed even when no row matched.
    bool removeDestination(const std::string& backupPlanGUID, const std::string& storageNodeGUID);
    // Leaves the plans' change flags as they are.
    bool removeDestinationsForNode(const std::string& storageNodeGUID);
    // Part of a plan's deletion; joins the caller's transaction.
    bool removeDestinationsForPlan(const BackupPlan& plan);

private:
    // Runs one statement and marks the plan's destinations changed, in one transaction.
    bool changeDestinations(const std::string& sql, const std::string& backupPlanGUID,
                            const std::string& storageNodeGUID);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StorageDestination> {
public:
    static std::size_t size() { return 2; }
    static void bind(std::size_t pos, const zarv::data::StorageDestination& destination, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::StorageDestination& destination,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::StorageDestination& destination,
                        const zarv::data::StorageDestination& defaultDestination, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
