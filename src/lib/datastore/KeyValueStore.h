#pragma once

#include "datastore/BaseStore.h"

#include <string>
#include <vector>

namespace zarv::data {

// Named text settings of a database (every database except the backup
// registry): identity, dirty flag, copy counter, maintenance state.
class KeyValueStore : public BaseStore {
public:
    explicit KeyValueStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // value = defaultValue when the key has no row or a NULL value.
    bool getValue(const std::string& key, std::string& value, const std::string& defaultValue);
    // With rethrow the failure is thrown (after the rollback) instead of being
    // kept as the last error: the dirty marking fails its caller's write that way.
    bool setValue(const std::string& key, const std::string& value, bool rethrow);
    bool deleteValue(const std::string& key);
};

} // namespace zarv::data
