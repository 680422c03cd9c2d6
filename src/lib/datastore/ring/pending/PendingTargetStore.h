#pragma once

#include "datastore/BaseStore.h"

namespace zarv::data {

// Owns no table: preparing a ring database removes the legacy
// "PendingTarget" table with its version row.
class PendingTargetStore : public BaseStore {
public:
    explicit PendingTargetStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;
    bool initialize() override;
};

} // namespace zarv::data
